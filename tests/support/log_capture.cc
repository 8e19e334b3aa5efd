#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <regex>

#include "log/internal/logger.h"

namespace tavrel::testsupport {

LogCapture::LogCapture() : fd_(memfd_create("log_capture", 0)) {
  log::internal::SetOutputForTest(fd_);
}

LogCapture::~LogCapture() {
  log::internal::SetOutputForTest(STDERR_FILENO);
  close(fd_);
}

std::vector<std::string> LogCapture::Lines() const {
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
  static const std::regex kLine(
      R"(^(.)\d{4} \d\d:\d\d:\d\d\.\d{6} +\d+ [^ :]+:\d+\] ([^\n]*)\n?$)");
  std::vector<std::string> messages;
  for (const std::string& line : Lines()) {
    std::smatch parts;
    if (std::regex_match(line, parts, kLine)) {
      messages.push_back(parts[1].str() + " " + parts[2].str());
    } else {
      messages.push_back(line.ends_with('\n') ? line.substr(0, line.size() - 1) : line);
    }
  }
  return messages;
}

}  // namespace tavrel::testsupport
