// The verbose check that callers put in front of optional, chatty log lines.
//
// if (V(2)) { ... } is true when the verbosity level that applies to the calling source file is
// at least 2: the first vmodule pattern that matches the file, otherwise the global level v.
// Without vmodule patterns the check is one atomic load and a comparison (two when it answers
// true), inlined at the call site; with patterns each call site pays once for finding its source
// file and matching the patterns, and afterwards for a lock-free lookup of its cached level. Safe
// to call from any thread, concurrently with changes to v and vmodule.
#ifndef TAVREL_BASE_LOG_VERBOSE_H_
#define TAVREL_BASE_LOG_VERBOSE_H_

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/log/internal/front_end.h"
#include "base/log/internal/verbose_flags.h"
#include "base/logsink/logsink.h"

namespace tavrel::base::log {

// A verbosity level.
using Level = int32_t;

// The answer of a verbose check.
class Verbose {
 public:
  constexpr explicit Verbose(bool enabled) : enabled_(enabled) {}
  constexpr explicit operator bool() const { return enabled_; }

  // An INFO message marked verbose, only when the check was true; nothing at all otherwise.
  template <class... Args>
  [[gnu::noinline]] void Infof(std::string_view format, const Args&... args) const {
    if (enabled_) internal::logf(0, logsink::kInfo, true, format, args...);
  }
  // The same, reported depth frames above the caller (0: the caller).
  template <class... Args>
  [[gnu::noinline]] void InfoDepthf(int depth, std::string_view format, const Args&... args) const {
    if (enabled_) internal::logf(depth, logsink::kInfo, true, format, args...);
  }

 private:
  bool enabled_;
};

namespace internal {

// The check with patterns set; depth counts from the caller of V or VDepth. Never inlined: its
// return address is the call site's own code address.
[[gnu::noinline]] bool verboseSlow(int depth, Level level);

// The check's own inlined bodies, this one and V or VDepth, are frames of this file at the call
// site; the frames that count begin after them. (Identical-code folding can drop them from the
// debug information of a copied function, so they are recognised rather than counted.)
inline constexpr std::string_view kCheckFile = __FILE__;
inline constexpr int kInlinedCheckFrames = 2;

// Inlined even without optimisation, so that each call site makes its own call to verboseSlow.
[[gnu::always_inline]] inline bool verboseAt(int depth, Level level) {
  // Acquire pairs with the setters' release, so that the slow path sees the cache they emptied;
  // on x86 it is a plain load.
  const int32_t fast = verbose().fastLevel.load(std::memory_order_acquire);
  if (fast < level) return false;  // the common answer: one comparison
  if (fast != verboseFlags::kPatternsSet) return true;
  return verboseSlow(depth, level);
}

}  // namespace internal

// Whether verbose logging at level is on for the source file of the code that calls V.
[[gnu::always_inline]] inline Verbose V(Level level) {
  return Verbose(internal::verboseAt(0, level));
}

// As V, for the caller depth source-level frames above the caller of VDepth (0: that caller
// itself; inlined calls count as frames). False when the stack is not that deep.
[[gnu::always_inline]] inline Verbose VDepth(int depth, Level level) {
  return Verbose(internal::verboseAt(depth, level));
}

}  // namespace tavrel::base::log

#endif  // TAVREL_BASE_LOG_VERBOSE_H_
