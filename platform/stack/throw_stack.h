// Unhandled exceptions: where they were thrown, and a guard for the top of main and of every
// thread, so that an exception that nothing handles first unwinds the failing thread (running
// its destructors) and is then reported with the stack of its throw.
//
// The program's own __cxa_throw (the C++ run time's entry for every throw expression, the C++
// library's own throws included) records the throwing thread's return addresses beside the
// thrown object before it hands over to the run time's; the record goes when the exception
// object is destroyed. A rethrow (throw; or std::rethrow_exception) keeps the first throw's
// record. At most kMaxRecorded exceptions alive at once are recorded, with kMaxFrames frames
// each; one beyond that, or one never thrown (std::make_exception_ptr), has no record.
//
// Thread safety: all functions are safe to call from any thread; the records are guarded by a
// lock that is held only to copy a record in or out.
#ifndef TAVREL_PLATFORM_STACK_THROW_STACK_H_
#define TAVREL_PLATFORM_STACK_THROW_STACK_H_

#include <cxxabi.h>

#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace tavrel::platform::stack {

inline constexpr size_t kMaxRecorded = 64;
inline constexpr size_t kMaxFrames = 128;

// The stack text (stack_text.h) of the thread that threw failure, as it was at the throw:
// "thread N [running]:", the frames from the function that threw outwards, a blank line. Empty
// when the throw was not recorded.
std::string ThrownStackText(const std::exception_ptr& failure);

// Calls fn(args...) and returns what it returns. An exception that escapes fn unwinds fn's
// frames, running their destructors, and then ends the process through std::terminate while it
// is still being handled, so that the terminate handler finds it (std::current_exception) and
// can report it with ThrownStackText. Thread cancellation's unwinding passes through.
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

}  // namespace tavrel::platform::stack

#endif  // TAVREL_PLATFORM_STACK_THROW_STACK_H_
