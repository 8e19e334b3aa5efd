// The debug-fatal hook: a process-wide, replaceable function that reports a fatal condition and
// ends the calling thread's work for good.
//
// Its default formats the message (printf-style, see platform/text/format.h) and raises it as an
// unrecoverable failure; the base logging library replaces it with its Fatalf during start-up.
// Failf and SetFailf are safe to call from any thread; the function is read atomically.
#ifndef TAVREL_BASE_LOGDEBUG_LOGDEBUG_H_
#define TAVREL_BASE_LOGDEBUG_LOGDEBUG_H_

#include <span>
#include <string_view>

#include "platform/text/format.h"

namespace tavrel::base::logdebug {

// A fatal reporter. REQUIRES: it does not return.
using FailfFunc = void (*)(std::string_view format, std::span<const platform::FormatArg> args);

// Makes f the function that Failf calls; nullptr restores the default.
void SetFailf(FailfFunc f);

// Calls the current function with format and args. Should it return after all, the process
// aborts: the caller must not run on past a fatal condition.
[[noreturn]] void FailfList(std::string_view format, std::span<const platform::FormatArg> args);

// FailfList with the arguments given directly: Failf("bad state %d", state).
template <class... Args>
[[noreturn]] void Failf(std::string_view format, const Args&... args) {
  const platform::FormatArg list[] = {platform::FormatArg(args)..., platform::FormatArg(0)};
  FailfList(format, std::span<const platform::FormatArg>(list, sizeof...(Args)));
}

}  // namespace tavrel::base::logdebug

#endif  // TAVREL_BASE_LOGDEBUG_LOGDEBUG_H_
