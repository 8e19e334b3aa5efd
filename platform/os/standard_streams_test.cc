/*
 * Checks OpenClosedStandardDescriptors in forked children, so that the test process keeps its own
 * descriptors 0, 1 and 2. One helper closes the chosen ones, makes the call and sends back a line
 * for each descriptor through a pipe; another test reports by exit status alone.
 */
#include "platform/os/standard_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tavrel::platform::os {
namespace {

// What becomes of the standard descriptors listed in closed, in a child process: for each of
// 0, 1, 2 its target and access mode ("/dev/null r").
std::string afterStart(std::initializer_list<int> closed) {
  int report[2];
  if (pipe(report) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    // A number of 10 or more keeps the report's way out clear of the descriptors closed and
    // reopened below.
    const int out = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
    for (int fd : closed) close(fd);
    OpenClosedStandardDescriptors();
    std::string text;
    for (int fd = 0; fd < 3; ++fd) {
      char target[64] = {};
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      // readlink adds no zero byte; the zeroed buffer and the size less one supply it.
      if (readlink(link.c_str(), target, sizeof target - 1) < 0) text += "closed";
      const int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
      text += std::string(target) + (mode == O_RDONLY ? " r" : mode == O_WRONLY ? " w" : " rw");
      text += "\n";
    }
    (void)!write(out, text.data(), text.size());
    // Skips the exit handlers and stream buffers inherited from the test process.
    _exit(0);
  }
  // While this copy of the write end stays open, the read loop below would never see the end.
  close(report[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(report[0]);
  waitpid(child, nullptr, 0);
  return text;
}

TEST(OpenClosedStandardDescriptorsTest, ClosedOnesGoToDevNull) {
  EXPECT_EQ(afterStart({0, 1, 2}), "/dev/null r\n/dev/null r\n/dev/null w\n");
}

TEST(OpenClosedStandardDescriptorsTest, OpenOnesStayAsTheyAre) {
  const std::string all = afterStart({});
  // These are the offsets at which the lines for descriptors 1 and 2 begin.
  const size_t first = all.find('\n') + 1, second = all.find('\n', first) + 1;
  EXPECT_EQ(afterStart({0}), "/dev/null r\n" + all.substr(first));
  EXPECT_EQ(afterStart({1}), all.substr(0, first) + "/dev/null r\n" + all.substr(second));
}

TEST(OpenClosedStandardDescriptorsTest, WritesToAClosedOutputFail) {
  const pid_t child = fork();
  if (child == 0) {
    close(1);
    OpenClosedStandardDescriptors();
    _exit(write(1, "x", 1) == -1 && errno == EBADF ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tavrel::platform::os
