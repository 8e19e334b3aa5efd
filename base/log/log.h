// The public logging calls of the base logging library.
//
// Each formats its arguments printf-style (platform/text/format.h) and reports a place in the
// caller's code as its call site: the caller itself, or depth frames above it for the Depth
// forms (0: the caller). The lines go to every enabled sink of base/logsink: in this program to
// standard error, behind "ERROR: logging before tavrel.Init: ". A line written where
// log_backtrace_at names its call site carries the stack below it.
//
// Thread safety: every call may be made from any thread at any time.
#ifndef TAVREL_BASE_LOG_LOG_H_
#define TAVREL_BASE_LOG_LOG_H_

#include <string_view>

#include "base/log/internal/front_end.h"
#include "base/logsink/logsink.h"

namespace tavrel::base::log {

template <class... Args>
[[gnu::noinline]] void Infof(std::string_view format, const Args&... args) {
  internal::logf(0, logsink::kInfo, false, format, args...);
}

template <class... Args>
[[gnu::noinline]] void InfoDepthf(int depth, std::string_view format, const Args&... args) {
  internal::logf(depth, logsink::kInfo, false, format, args...);
}

template <class... Args>
[[gnu::noinline]] void WarningDepthf(int depth, std::string_view format, const Args&... args) {
  internal::logf(depth, logsink::kWarning, false, format, args...);
}

template <class... Args>
[[gnu::noinline]] void Errorf(std::string_view format, const Args&... args) {
  internal::logf(0, logsink::kError, false, format, args...);
}

template <class... Args>
[[gnu::noinline]] void ErrorDepthf(int depth, std::string_view format, const Args&... args) {
  internal::logf(depth, logsink::kError, false, format, args...);
}

// A FATAL message with the calling thread's stack below it; then the exit flush and SIGABRT to
// the calling thread.
template <class... Args>
[[gnu::noinline, noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  internal::fatalf(0, format, args...);
}

template <class... Args>
[[gnu::noinline, noreturn]] void FatalDepthf(int depth, std::string_view format,
                                             const Args&... args) {
  internal::fatalf(depth, format, args...);
}

// A FATAL message; then exit status 1, with the exit flush on the way out.
template <class... Args>
[[gnu::noinline, noreturn]] void Exitf(std::string_view format, const Args&... args) {
  internal::exitf(0, format, args...);
}

}  // namespace tavrel::base::log

#endif  // TAVREL_BASE_LOG_LOG_H_
