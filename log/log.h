// The application log facade: one line per call on standard error, in the layout
// "Lmmdd hh:mm:ss.uuuuuu  pid file.cc:line] message" (L the severity letter), or in the person's
// layout "program: message" (UsePersonLayout), never buffered.
// Verbose lines (level above 0) are written only when the vmodule table, read from
// TOLVARI_VMODULE by Init or set with SetVmodule, allows them for the caller's directory.
//
// All functions are safe to call from any thread. Each line is written whole under one lock, so
// lines of concurrent callers never interleave; the vmodule table is read without the lock and a
// concurrent SetVmodule affects later lines only.
#ifndef TAVREL_LOG_LOG_H_
#define TAVREL_LOG_LOG_H_

#include <array>
#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "platform/text/format.h"

namespace tavrel::log {

// Installs the vmodule table from TOLVARI_VMODULE (empty when unset). Runs once; later calls
// return at once. The program's entry calls it before anything logs.
void Init();

// Writes one line with the severity letter and the source position of the function depth call
// levels up from Output (1 is the caller of Output; "???:0" when unknown). A level above 0 makes
// the line verbose. With no args the format is printed unchanged; otherwise its verbs are
// replaced by args. Write errors are ignored.
void Output(int depth, int level, char severityLetter, std::string_view format,
            std::span<const platform::FormatArg> args);

// Parses text as "key=level,key=level" (see calculateVmoduleMap) and installs the result.
void SetVmodule(std::string_view text);

// Switches every later line to the layout for a person: "<program>: <message>", a warning as
// "<program>: warning: <message>"; with quiet, only error lines are written. For a program that
// talks to a person rather than a log reader; call it before other threads log.
void UsePersonLayout(std::string_view program, bool quiet);

// The time stamp of a line: "mmdd hh:mm:ss.uuuuuu" in the local time zone.
std::string TimeForLog(std::chrono::system_clock::time_point time);

namespace internal {

// The one layer between the wrappers below and Output; kept out of line like them, so that each
// adds exactly one call level. depth counts from here as Output's does from Output.
template <class... Args>
[[gnu::noinline]] void outputf(int depth, int level, char severityLetter, std::string_view format,
                               const Args&... args) {
  const std::array<platform::FormatArg, sizeof...(Args)> list = {platform::FormatArg(args)...};
  Output(depth + 1, level, severityLetter, format, list);
}

}  // namespace internal

// A warning ("W") or error ("E") line showing the position of the caller.
template <class... Args>
[[gnu::noinline]] void Warnf(std::string_view format, const Args&... args) {
  internal::outputf(2, 0, 'W', format, args...);
}
template <class... Args>
[[gnu::noinline]] void Errorf(std::string_view format, const Args&... args) {
  internal::outputf(2, 0, 'E', format, args...);
}

// As Warnf and Errorf, showing the position skip call levels further up, so that a logging
// helper can show its own caller with skip 1.
template <class... Args>
[[gnu::noinline]] void WarnfSkip(int skip, std::string_view format, const Args&... args) {
  internal::outputf(2 + skip, 0, 'W', format, args...);
}
template <class... Args>
[[gnu::noinline]] void ErrorfSkip(int skip, std::string_view format, const Args&... args) {
  internal::outputf(2 + skip, 0, 'E', format, args...);
}

// As WarnfSkip and ErrorfSkip, at verbosity level; see Output.
template <class... Args>
[[gnu::noinline]] void VlogWarnfSkip(int skip, int level, std::string_view format,
                                     const Args&... args) {
  internal::outputf(2 + skip, level, 'W', format, args...);
}
template <class... Args>
[[gnu::noinline]] void VlogErrorfSkip(int skip, int level, std::string_view format,
                                      const Args&... args) {
  internal::outputf(2 + skip, level, 'E', format, args...);
}

}  // namespace tavrel::log

#endif  // TAVREL_LOG_LOG_H_
