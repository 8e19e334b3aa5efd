#include "base/logdebug/logdebug.h"

#include <atomic>
#include <cstdlib>

#include "base/internal/panic.h"

namespace tavrel::base::logdebug {

namespace {

void defaultFailf(std::string_view format, std::span<const platform::FormatArg> args) {
  base::internal::Panic(platform::Format(format, args));
}

// Acquire and release so that a replacement set on one thread is seen whole on another.
std::atomic<FailfFunc> failf{&defaultFailf};

}  // namespace

void SetFailf(FailfFunc f) {
  failf.store(f != nullptr ? f : &defaultFailf, std::memory_order_release);
}

void FailfList(std::string_view format, std::span<const platform::FormatArg> args) {
  failf.load(std::memory_order_acquire)(format, args);
  std::abort();
}

}  // namespace tavrel::base::logdebug
