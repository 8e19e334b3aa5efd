#include "base/log/internal/exit_flush.h"

#include <atomic>
#include <cstdlib>
#include <exception>

#include "base/internal/panic.h"
#include "platform/text/format.h"

namespace tavrel::base::log::internal {

bool ExitFlush::claim() {
  int item = 0;
  return platform::SendOr(exitFlushStarted, item, {}, platform::Clock::now()).kind ==
         platform::SendResult::kSent;
}

void ExitFlush::flushAtExit() {
  if (deps_.isFlushing()) return;
  if (claim()) flushAtExit0();
}

void ExitFlush::flushAtExit0() {
  struct CloseDone {
    platform::Signal& done;
    ~CloseDone() { done.Close(); }
  } closeDone{exitFlushDone};
  for (const std::function<void()>& f : deps_.exitFlushers) deps_.onFlush(f);
  if (platform::Error err = deps_.flushWithTimeout(deps_.flushLimit)) {
    deps_.writeStderr(err.Text() + "\n");
  }
}

void ExitFlush::exitFunction() {
  if (claim()) {
    flushAtExit0();
    return;
  }
  const std::chrono::nanoseconds wait = deps_.waitLimit;
  deps_.writeStderr(platform::Sprintf("Waiting %v on a previous flush to finish, caller:\n%s\n",
                                      wait, deps_.callerStack()));
  const auto deadline =
      platform::Clock::now() + std::chrono::duration_cast<platform::Clock::duration>(wait);
  if (platform::WaitAny({&exitFlushDone}, deadline).Signalled(exitFlushDone)) {
    deps_.writeStderr(platform::Sprintf(
        "Done waiting for flushing to finish in another call, waiting another %v to allow the "
        "first call to execute crash reporting (hespera) and exit with the original exit code\n",
        wait));
    deps_.sleep(wait);
    return;
  }
  deps_.writeStderr(platform::Sprintf(
      "Gave up waiting for previous flush to finish, crash information may be lacking, please "
      "report at %s\n",
      kReportAddress));
}

namespace {

std::atomic<void (*)()> exitFunction{nullptr};
std::terminate_handler previousTerminate = nullptr;  // set once, before the handler is installed

// An exception that nothing handled takes the unrecoverable-failure path: the exit function once,
// then the report with the stack of the throw. Reached after the failing thread has unwound when
// the top of main or of the thread caught it (platform/stack/throw_stack.h), without unwinding
// otherwise. Any other call of std::terminate runs the exit function, then the handler before.
[[noreturn]] void onTerminate() {
  if (const std::exception_ptr failure = std::current_exception()) {
    base::internal::PanicOnException(failure);
  }
  static std::atomic<bool> ran{false};
  if (!ran.exchange(true)) {
    if (void (*fn)() = exitFunction.load()) fn();
  }
  if (previousTerminate != nullptr) previousTerminate();
  std::abort();
}

void runAtExit() {
  if (void (*fn)() = exitFunction.load()) fn();
}

}  // namespace

void registerExitFunction(void (*fn)()) {
  void (*expected)() = nullptr;
  if (!exitFunction.compare_exchange_strong(expected, fn)) {
    base::internal::Panic("TavrelRegisterExitFunction called more than once");
  }
  base::internal::SetPanicExitFunction(fn);
  std::atexit(runAtExit);
  previousTerminate = std::set_terminate(onTerminate);
}

}  // namespace tavrel::base::log::internal
