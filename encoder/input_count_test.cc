/*
 * Runs InputCount over files, a fifo, a pipe and a file used as standard input, and checks which
 * are counted ahead and with what number. The cases share their descriptors, so they rely on
 * counting to leave the file's offset unmoved. Where nothing is counted ahead, the queue offered
 * to the splitter must be the one that readers receive from.
 */
#include "encoder/input_count.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "encoder/frames/png_frames.h"
#include "platform/os/file.h"
#include "tests/support/media.h"
#include "tests/support/temp_dir_test.h"

namespace tavrel::encoder {
namespace {

using testsupport::WriteFile;

class InputCountTest : public testsupport::TempDirTest {};

TEST_F(InputCountTest, RegularFilesAreCountedAheadStandardInputTooFromWhereItIs) {
  const std::string frames = testsupport::TestStream(3, 16, 8);
  WriteFile(Path("three.png"), frames);
  WriteFile(Path("one.png"), testsupport::TestStream(1, 16, 8));
  WriteFile(Path("junk"), "not an image");
  // No writer opens the fifo, so opening it to read would block; stat alone must settle this case.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  platform::Result<platform::os::File> file = platform::os::OpenFile(Path("three.png"), O_RDONLY);
  ASSERT_TRUE(file.ok());
  // The search starts at 1 to pass the signature at offset 0 and land on the second frame's.
  const off_t secondFrame = static_cast<off_t>(frames.find(frames::kPNGSignature, 1));
  ASSERT_EQ(::lseek(file->fd(), secondFrame, SEEK_SET), secondFrame);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  // want is empty where no count runs ahead. Counts add up over the inputs: 3 + 1 + 3 = 7 for the
  // files in turn, 1 + 2 = 3 where standard input starts at its second frame.
  const struct {
    std::string name;
    std::vector<std::string> inputs;
    int stdinFd;
    std::optional<int64_t> want;
  } cases[] = {
      {"one file", {Path("three.png")}, pipe[0], 3},
      {"files in turn", {Path("three.png"), Path("one.png"), Path("three.png")}, pipe[0], 7},
      {"no frames", {Path("junk")}, pipe[0], 0},
      {"a fifo", {Path("fifo")}, pipe[0], std::nullopt},
      {"standard input, a file read from its second frame", {}, file->fd(), 2},
      {"standard input among files", {Path("one.png"), "-"}, file->fd(), 3},
      {"standard input, a pipe", {}, pipe[0], std::nullopt},
      {"standard input among files, a pipe", {Path("one.png"), "-"}, pipe[0], std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputCount count(c.inputs, c.stdinFd);
    ASSERT_EQ(count.Ahead(), c.want.has_value());
    if (!count.Ahead()) {
      EXPECT_EQ(count.AtTheEnd(), &count.Frames()) << "the splitter's to give";
      continue;
    }
    EXPECT_EQ(count.AtTheEnd(), nullptr);
    EXPECT_EQ(count.Frames().Receive(), c.want);
    EXPECT_EQ(count.Frames().Receive(), std::nullopt) << "given once";
    EXPECT_EQ(::lseek(file->fd(), 0, SEEK_CUR), secondFrame) << "standard input is left as it was";
  }
  ::close(pipe[0]);
  ::close(pipe[1]);
}

}  // namespace
}  // namespace tavrel::encoder
