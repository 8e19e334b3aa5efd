// A guard for the top of main and of every thread the program starts: an exception that
// nothing handles first unwinds the failing thread, running its destructors, and then ends the
// process through std::terminate while it is still being handled, so that the terminate handler
// can report it (with the stack of its throw, platform/stack/throw_stack.h).
//
// Header only, so that every package can guard its threads; safe to use from any thread.
#ifndef TAVREL_PLATFORM_GUARDED_H_
#define TAVREL_PLATFORM_GUARDED_H_

#include <cxxabi.h>

#include <concepts>
#include <exception>
#include <functional>
#include <utility>

namespace tavrel::platform {

// Calls fn(args...) and returns what it returns. An exception that escapes fn unwinds fn's
// frames, running their destructors, and then ends the process through std::terminate while it
// is still being handled, so that the terminate handler finds it (std::current_exception) and
// can report it. Thread cancellation's unwinding passes through.
template <class F, class... Args>
decltype(auto) CallGuarded(F&& fn, Args&&... args) {
  try {
    return std::invoke(std::forward<F>(fn), std::forward<Args>(args)...);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    std::terminate();
  }
}

// fn as a thread's body that CallGuarded calls: std::jthread(Guarded(body)). The result takes
// what fn takes (a std::jthread's stop token among it).
template <class F>
auto Guarded(F fn) {
  return [fn = std::move(fn)]<class... Args>(
      Args && ... args) mutable requires std::invocable<F&, Args&&...> {
    return CallGuarded(fn, std::forward<Args>(args)...);
  };
}

}  // namespace tavrel::platform

#endif  // TAVREL_PLATFORM_GUARDED_H_
