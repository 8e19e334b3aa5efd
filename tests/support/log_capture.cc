/*
 * Points the logger at a memfd and reads the lines back from it, so the text needs no file on disk
 * and no reader thread.
 */
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "log/internal/logger.h"

namespace tavrel::testsupport {

LogCapture::LogCapture() : fd_(memfd_create("log_capture", 0)) {
  log::internal::SetOutputForTest(fd_);
}

LogCapture::~LogCapture() {
  // The logger must leave the descriptor before it is closed.
  log::internal::SetOutputForTest(STDERR_FILENO);
  close(fd_);
}

std::vector<std::string> LogCapture::Lines() const {
  // The seek gives the size and leaves the offset at the end, where the next line belongs; pread
  // then reads without moving it.
  std::string text(lseek(fd_, 0, SEEK_END), '\0');
  EXPECT_EQ(pread(fd_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> messages;
  for (std::string line : Lines()) {
    if (line.ends_with('\n')) line.pop_back();
    // The header, "Lmmdd hh:mm:ss.uuuuuu pid file:line] ", holds no "] " before its end.
    const size_t end = line.find("] ");
    // "W0102 ... a.cc:5] text" becomes "W" plus " text", the space coming from the header's end.
    messages.push_back(end == std::string::npos ? line : line.substr(0, 1) + line.substr(end + 1));
  }
  return messages;
}

}  // namespace tavrel::testsupport
