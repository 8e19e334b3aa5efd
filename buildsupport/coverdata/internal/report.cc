#include "buildsupport/coverdata/internal/report.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "platform/text/format.h"

namespace tavrel::buildsupport::coverdata::internal {

namespace {

std::string errnoText(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);
}

// Writes line to standard error and ends the process with status 1. The report runs inside the
// exit flush, on a worker thread while the main thread is already in exit(), where a second
// exit() is undefined: so the process ends with _exit.
[[noreturn]] void fail(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(n);
  }
  _exit(1);
}

// Appends "DA:<line>,<count>\n" for every line of block, formatted in place: reports of many
// blocks spend their time here.
void appendLines(std::string& out, const Block& block, uint32_t count) {
  if (block.Line1 < block.Line0) return;  // no lines
  constexpr size_t kLongest = sizeof "DA:4294967295,4294967295\n" - 1;
  char tail[16] = {','};
  char* tailEnd = std::to_chars(tail + 1, tail + sizeof tail - 1, count).ptr;
  *tailEnd++ = '\n';
  const size_t start = out.size();
  out.resize(start + (uint64_t{block.Line1} - block.Line0 + 1) * kLongest);
  char* end = out.data() + start;
  for (uint64_t line = block.Line0; line <= block.Line1; ++line) {
    end = std::copy_n("DA:", 3, end);
    end = std::to_chars(end, end + 10, static_cast<uint32_t>(line)).ptr;
    end = std::copy(tail, tailEnd, end);
  }
  out.resize(end - out.data());
}

std::string coverageFile() {
  const char* path = std::getenv(kCoverageFileEnv);
  return path != nullptr ? path : "";
}

}  // namespace

int lockFile(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int unlockFile(int fd) { return flock(fd, LOCK_UN) == 0 ? 0 : errno; }

platform::Error lockOut(const platform::os::File& f) {
  const int err = lockFile(f.fd());
  if (err == 0) return platform::Error();
  return platform::Error::New(platform::Sprintf("lock(%d) failed: %s", f.fd(), errnoText(err)));
}

void Reporter::defaultReport(const Files& files) {
  if (coverageFile().empty() && !coverOut) return;
  if (coverOut) {
    if (platform::Error err = lockOut(*coverOut)) {
      fail(platform::Sprintf("coverdata.CoverReport: %v\n", err));
    }
  }
  for (const auto& [name, info] : files) writeFile(name, info);
  firstReport = false;
  finish();
}

void Reporter::writeFile(const std::string& name, const FileInfo& info) {
  const size_t n = info.Counters.size();
  bool named = false;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t count = info.Counters[i].exchange(0);
    if (!firstReport && count == 0) continue;
    if (!named) {
      obtainOutput();
      pending.append("SF:").append(name).append("\n");
      named = true;
    }
    appendLines(pending, info.Blocks[i], count);
  }
}

void Reporter::obtainOutput() {
  if (coverOut) return;
  const std::string path = coverageFile();
  platform::Result<platform::os::File> f =
      platform::os::OpenFile(path, O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (!f.ok()) {
    // OpenFile's error reads "open <path>: <cause>"; the line names the cause alone.
    std::string_view cause = f.error().Text();
    cause.remove_prefix(std::min(cause.size(), ("open " + path + ": ").size()));
    fail(platform::Sprintf("coverdata.CoverReport: open(%s) failed: %s\n", path, cause));
  }
  coverOut.emplace(std::move(*f));
  if (platform::Error err = lockOut(*coverOut)) {
    fail(platform::Sprintf("coverdata.CoverReport: %v\n", err));
  }
}

void Reporter::finish() {
  if (!coverOut) return;
  // Record writes are best effort: a failed one is not reported.
  static_cast<void>(coverOut->Write(pending));
  pending.clear();
  const std::string path = coverOut->path();
  if (int err = unlockFile(coverOut->fd())) {
    fail(platform::Sprintf("coverdata.CoverReport: unlock(%s) failed: %s\n", path, errnoText(err)));
  }
  const int fd = coverOut->Release();
  coverOut.reset();
  if (close(fd) != 0) {
    fail(
        platform::Sprintf("coverdata.CoverReport: close(%s) failed: %s\n", path, errnoText(errno)));
  }
}

}  // namespace tavrel::buildsupport::coverdata::internal
