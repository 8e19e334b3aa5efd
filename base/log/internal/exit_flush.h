// The exit flush: one bounded run of every flush handler of the flush registry, at most once in
// the life of the process, whether the process ends through a fatal message, an orderly exit,
// the end of main or an unhandled failure.
//
// The first caller that puts the one item into exitFlushStarted runs the flush; exitFlushDone is
// closed when it has finished. An exit that comes while another thread's exit flush runs waits
// for it (at most waitLimit), then waits waitLimit more, so that the fatal path ends the process
// first with its own status and crash report.
//
// What the exit flush uses of the registry, standard error and the clock comes in through
// ExitFlushDeps, so that tests run it with their own. All methods are safe to call from any
// thread.
#ifndef TAVREL_BASE_LOG_INTERNAL_EXIT_FLUSH_H_
#define TAVREL_BASE_LOG_INTERNAL_EXIT_FLUSH_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/sync/chan.h"

namespace tavrel::base::log::internal {

// Where the "Gave up waiting" message asks people to report a lost crash report.
inline constexpr std::string_view kReportAddress = "https://issues.example.invalid/ovk_encoder";

struct ExitFlushDeps {
  std::function<bool()> isFlushing;  // whether the registry is running its handlers now
  std::function<void(std::function<void()>)> onFlush;
  // Runs the registry's handlers, newest first, waiting at most the limit; the time-out error.
  std::function<platform::Error(std::chrono::nanoseconds limit)> flushWithTimeout;
  // Registered with onFlush, in this order, when the exit flush starts: the coverage report,
  // then the log files' flush, so that the files are flushed first.
  std::vector<std::function<void()>> exitFlushers;
  std::function<std::string()> callerStack;  // the calling thread's stack text
  std::function<void(std::string_view text)> writeStderr;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::chrono::nanoseconds flushLimit = std::chrono::seconds(10);
  std::chrono::nanoseconds waitLimit = std::chrono::seconds(15);
};

class ExitFlush {
 public:
  explicit ExitFlush(ExitFlushDeps deps) : deps_(std::move(deps)) {}

  // For the fatal path: runs the exit flush unless one has started or the registry is running
  // its handlers (which may be on this very thread: a fatal message from inside a handler).
  void flushAtExit();

  // The exit function: runs the exit flush, or waits for the one another thread runs.
  void exitFunction();

 private:
  // Whether this call is the first to start the exit flush.
  bool claim();
  void flushAtExit0();

  const ExitFlushDeps deps_;
  platform::Queue<int> exitFlushStarted{1};  // never emptied
  platform::Signal exitFlushDone;
};

// Hands fn to the run time: it runs at every exit through exit() or the end of main, and once
// when the process dies of an unhandled exception, after the failing thread's clean-up (when the
// top of main or of the thread catches it, see platform/stack/throw_stack.h) and before the
// failure is reported through base/internal's PanicOnException. It is also the function that
// every other unrecoverable failure (base/internal's Panic) runs first. A second registration
// ends the process with "TavrelRegisterExitFunction called more than once".
void registerExitFunction(void (*fn)());

}  // namespace tavrel::base::log::internal

#endif  // TAVREL_BASE_LOG_INTERNAL_EXIT_FLUSH_H_
