// A test fixture that gives every test a fresh private directory (mode 0700) of its own, removed
// with its content after the test.
//
// One thread at a time, like the test it serves.
#ifndef TAVREL_TESTS_SUPPORT_TEMP_DIR_TEST_H_
#define TAVREL_TESTS_SUPPORT_TEMP_DIR_TEST_H_

#include <errno.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/os/file.h"

namespace tavrel::testsupport {

class TempDirTest : public ::testing::Test {
 protected:
  // Makes the directory in the temporary directory, named after the test program.
  void SetUp() override {
    platform::Result<platform::os::TempDir> dir = platform::os::TempDir::Make(
        platform::os::DefaultTempDir(), std::string(program_invocation_short_name) + ".");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_.emplace(std::move(*dir));
  }

  const std::string& Dir() const { return dir_->path(); }
  // The path of name inside the directory.
  std::string Path(const std::string& name) const { return dir_->path() + "/" + name; }

 private:
  std::optional<platform::os::TempDir> dir_;
};

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_TEMP_DIR_TEST_H_
