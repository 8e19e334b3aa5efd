/*
 * Writes log lines and a status line to one descriptor, holding a mutex over each console call so
 * that their bytes do not interleave. status_ is filled only on a terminal; the other methods take
 * an empty status_ to mean that nothing needs clearing or redrawing. Output goes through WriteAll,
 * which resumes short writes and waits while the descriptor is full.
 */
#include "platform/os/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/syserror.h"

namespace tavrel::platform::os {
namespace {

// Back to the line's start and clear it.
constexpr std::string_view kClearLine = "\r\x1b[K";

// Waits until fd can take more bytes: a non-blocking output whose reader is slow (or has not
// started yet) is waited for, not taken for a failure.
Error waitWritable(int fd) {
  pollfd p = {.fd = fd, .events = POLLOUT, .revents = 0};
  // The timeout of -1 waits without limit. An error or hang-up on fd also ends the wait, and the
  // next write then reports it.
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return ErrnoError("poll", errno);
  }
  return Error();
}

}  // namespace

Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error err = waitWritable(fd)) return err;
      continue;
    }
    if (n < 0) return ErrnoError("write", errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

void Console::WriteLines(std::string_view text) {
  std::lock_guard lock(mu_);
  if (status_.empty()) {
    (void)WriteAll(fd_, text);
    return;
  }
  // Text has to end in a newline, or the status appended after it would land on its last line.
  std::string out(kClearLine);
  out.append(text).append(status_);
  (void)WriteAll(fd_, out);
}

LineWritten Console::WriteLine(std::string_view prefix, std::string_view line) {
  std::lock_guard lock(mu_);
  if (!status_.empty()) (void)WriteAll(fd_, kClearLine);
  LineWritten out;
  // An Error is true on failure, so the negation selects a successful write.
  if (!prefix.empty() && !WriteAll(fd_, prefix)) out.n += static_cast<int64_t>(prefix.size());
  out.err = WriteAll(fd_, line);
  if (!out.err) out.n += static_cast<int64_t>(line.size());
  if (!status_.empty()) (void)WriteAll(fd_, status_);
  return out;
}

void Console::SetStatus(std::string_view status) {
  std::lock_guard lock(mu_);
  if (!terminal_) {
    (void)WriteAll(fd_, std::string(status) + "\n");
    return;
  }
  status_ = status;
  (void)WriteAll(fd_, std::string(kClearLine) + status_);
}

void Console::EndStatus() {
  std::lock_guard lock(mu_);
  if (status_.empty()) return;
  status_.clear();
  (void)WriteAll(fd_, "\n");
}

Console& StderrConsole() {
  // Never deleted, so code running during static destruction can still write to it.
  static Console* const instance = new Console(STDERR_FILENO, ::isatty(STDERR_FILENO) == 1);
  return *instance;
}

}  // namespace tavrel::platform::os
