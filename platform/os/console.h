// Standard error shared by log lines and one status line.
//
// A Console writes whole lines of text and, when asked, keeps one status line below them. On a
// terminal the status line is redrawn in place: it is cleared before each batch of lines and
// drawn again after it, so that the two never mix. Elsewhere (a file, a pipe) each status is a
// plain line of its own and lines pass unchanged.
//
// All methods are safe to call from any thread; each call's output is written whole under the
// console's lock.
#ifndef TAVREL_PLATFORM_OS_CONSOLE_H_
#define TAVREL_PLATFORM_OS_CONSOLE_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tavrel::platform::os {

// Writes all of bytes to fd, retrying short and interrupted writes; a non-blocking fd that is
// full is waited for.
Error WriteAll(int fd, std::string_view bytes);

// What writing one log line did: the bytes written in all and the line's own failure.
struct LineWritten {
  int64_t n = 0;
  Error err;
};

class Console {
 public:
  // A console on fd; terminal chooses redrawing in place.
  Console(int fd, bool terminal) : fd_(fd), terminal_(terminal) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Writes text, which is whole lines, newlines included. Write errors are ignored.
  void WriteLines(std::string_view text);

  // Writes prefix as a write of its own, then line (a whole line), in one batch. The count
  // includes the prefix's bytes when it was written; its failure is ignored, since the line's own
  // result is what matters.
  LineWritten WriteLine(std::string_view prefix, std::string_view line);

  // Shows status (one line, no newline): on a terminal in place of the previous one, elsewhere
  // as a line of its own.
  void SetStatus(std::string_view status);

  // Ends the status line: on a terminal the last status stays, finished with a newline, and
  // later lines go below it. Does nothing when no status is shown.
  void EndStatus();

  bool terminal() const { return terminal_; }

 private:
  const int fd_;
  const bool terminal_;
  std::mutex mu_;
  std::string status_;  // guarded by mu_; the status shown on a terminal, empty when none
};

// The process-wide console on standard error, a terminal when isatty says so.
Console& StderrConsole();

}  // namespace tavrel::platform::os

#endif  // TAVREL_PLATFORM_OS_CONSOLE_H_
