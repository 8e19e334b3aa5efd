// A test fixture that gives every test a fresh private directory (mode 0700) of its own, removed
// with its content after the test. A death test's child process, which ends without the fixture's
// tear-down (often through _exit), makes its own directory inside its parent's, so that the
// parent's removal takes it too.
//
// One thread at a time, like the test it serves.
#ifndef TAVREL_TESTS_SUPPORT_TEMP_DIR_TEST_H_
#define TAVREL_TESTS_SUPPORT_TEMP_DIR_TEST_H_

#include <errno.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/os/file.h"

namespace tavrel::testsupport {

class TempDirTest : public ::testing::Test {
 protected:
  ~TempDirTest() override {
    if (!inChild_) unsetenv(kParentDirVariable);
  }

  // Makes the directory in the temporary directory, named after the test program.
  void SetUp() override {
    // A death test's child runs with this flag set, whichever style the test picks later.
    const char* parent = std::getenv(kParentDirVariable);
    inChild_ = parent != nullptr && !GTEST_FLAG_GET(internal_run_death_test).empty();
    platform::Result<platform::os::TempDir> dir =
        platform::os::TempDir::Make(inChild_ ? parent : platform::os::DefaultTempDir(),
                                    std::string(program_invocation_short_name) + ".");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_.emplace(std::move(*dir));
    if (!inChild_) setenv(kParentDirVariable, dir_->path().c_str(), 1);
  }

  const std::string& Dir() const { return dir_->path(); }
  // The path of name inside the directory.
  std::string Path(const std::string& name) const { return dir_->path() + "/" + name; }

 private:
  // Names the test's directory to the death tests' children, which inherit the environment.
  static constexpr char kParentDirVariable[] = "TAVREL_TEST_PARENT_DIR";

  std::optional<platform::os::TempDir> dir_;
  bool inChild_ = false;
};

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_TEMP_DIR_TEST_H_
