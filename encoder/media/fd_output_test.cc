/*
 * Runs FdOutput on real descriptors: a file in the test's temporary directory, opened in several
 * modes, and a pipe. The file tests write "pre" before building the output, so an offset wrongly
 * counted from the start of the file would show.
 */
#include "encoder/media/fd_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tavrel::encoder::media {
namespace {

class FdOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time off each other's file.
    path_ = ::testing::TempDir() + "/fd_output_" + std::to_string(::getpid());
  }
  void TearDown() override { ::unlink(path_.c_str()); }
  std::string contents() const {
    std::ostringstream out;
    out << std::ifstream(path_, std::ios::binary).rdbuf();
    return out.str();
  }
  std::string path_;
};

TEST_F(FdOutputTest, ARegularFileIsOverwrittenFromWhereTheOutputStarted) {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "pre", 3), 3);
  FdOutput output(fd);
  EXPECT_TRUE(output.Seekable());
  EXPECT_FALSE(output.Append("abcdef"));
  EXPECT_FALSE(output.Overwrite(1, "XY"));
  EXPECT_FALSE(output.Append("g"));
  ::close(fd);
  // Offset 1 is file byte 4, so XY replaces bc; the g at the end shows that Overwrite did not move
  // the append position.
  EXPECT_EQ(contents(), "preaXYdefg");
}

TEST_F(FdOutputTest, AFileOpenForReadingAndWritingIsReadBackFromWhereTheOutputStarted) {
  struct Case {
    int mode;
    bool readable;
  } cases[] = {{O_RDWR, true}, {O_WRONLY, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readable ? "read and write" : "write only");
    int fd = ::open(path_.c_str(), c.mode | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "pre", 3), 3);
    FdOutput output(fd);
    EXPECT_EQ(output.Readable(), c.readable);
    EXPECT_FALSE(output.Append("abcdef"));
    char got[4] = {};
    // An Error is true when it holds a failure, so the negation means success; pread on a
    // write-only descriptor fails and leaves the buffer zeroed.
    EXPECT_EQ(!output.ReadAt(1, got), c.readable);
    EXPECT_EQ(std::string(got, 4), c.readable ? "bcde" : std::string(4, '\0'));
    // Only "ef" remains from offset 4, so a four-byte read meets the end of the file after two.
    EXPECT_TRUE(output.ReadAt(4, got)) << "past the end";
    ::close(fd);
  }
}

TEST_F(FdOutputTest, AppendModeAndPipesAreNotSeekable) {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(FdOutput(fd).Seekable());
  ::close(fd);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  FdOutput output(pipe[1]);
  EXPECT_FALSE(output.Seekable());
  EXPECT_FALSE(output.Readable());
  EXPECT_FALSE(output.Append("xyz"));
  char got[3];
  // The three bytes fit in the pipe's buffer, so Append returned before this read.
  EXPECT_EQ(::read(pipe[0], got, 3), 3);
  ::close(pipe[0]);
  ::signal(SIGPIPE, SIG_IGN);  // as the program does: a reader gone is a failed write
  EXPECT_TRUE(output.Append("more"));
  ::close(pipe[1]);
}

}  // namespace
}  // namespace tavrel::encoder::media
