/*
 * Collects a callback's descriptor output through a pipe that a second thread drains.
 */
#include "tests/support/capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace tavrel::testsupport {

std::string CaptureWrites(const std::function<void(int fd)>& write) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::string out;
  std::jthread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  });
  write(fds[1]);
  ::close(fds[1]);
  // The closed write end makes read return 0; out is complete once joined.
  reader.join();
  ::close(fds[0]);
  return out;
}

}  // namespace tavrel::testsupport
