#include "encoder/input_count.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/media.h"
#include "tests/support/temp_dir_test.h"

namespace tavrel::encoder {
namespace {

using testsupport::WriteFile;

class InputCountTest : public testsupport::TempDirTest {};

TEST_F(InputCountTest, RegularFilesAreCountedOthersAreNot) {
  const std::string frames = testsupport::TestStream(3, 16, 8);
  const std::string one = testsupport::TestStream(1, 16, 8);
  WriteFile(Path("three.png"), frames);
  WriteFile(Path("one.png"), one);
  WriteFile(Path("junk"), "not an image");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  const struct {
    std::string name;
    std::vector<std::string> inputs;
    std::optional<int64_t> want;
  } cases[] = {
      {"one file", {Path("three.png")}, 3},
      {"files in turn", {Path("three.png"), Path("one.png"), Path("three.png")}, 7},
      {"no frames", {Path("junk")}, 0},
      {"standard input", {}, std::nullopt},
      {"standard input among files", {Path("one.png"), "-"}, std::nullopt},
      {"a pipe", {Path("fifo")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputCount count(c.inputs);
    EXPECT_EQ(count.Frames().Receive(), c.want);
    EXPECT_EQ(count.Frames().Receive(), std::nullopt) << "given once";
  }
}

}  // namespace
}  // namespace tavrel::encoder
