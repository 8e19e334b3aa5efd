/*
 * Exercises the recording of throw stacks and the guard that lets an unhandled exception unwind
 * before the program terminates. Small fixtures throw, rethrow or fail inside the library, and
 * caughtStack catches the result and returns the text recorded for it. Further tests fill the
 * record slots to see them freed again, and death tests check the order of unwinding, termination
 * and report in a child process.
 */
#include "platform/stack/throw_stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/guarded.h"
#include "platform/os/thread_number.h"

namespace tavrel::platform::stack {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kThisFile[] = "platform/stack/throw_stack_test.cc";

// Kept out of line so that the throw has a frame under this name, which the tests look for.
[[gnu::noinline]] void throwFromFixture() { throw std::runtime_error("boom"); }

// The stack text recorded for what thrower throws, taken where it is caught.
std::string caughtStack(void (*thrower)()) {
  try {
    thrower();
  } catch (...) {
    // The exception is still alive here, and so is its record; the returned string outlives both.
    return ThrownStackText(std::current_exception());
  }
  return "nothing thrown";
}

TEST(ThrownStackTextTest, StartsAtTheFunctionThatThrew) {
  const std::string text = caughtStack(throwFromFixture);
  // The match runs from the header straight into the fixture's name, so a frame of __cxa_throw
  // left in the text would fail it.
  EXPECT_THAT(text, StartsWith("thread " + std::to_string(os::ThreadNumber()) +
                               " [running]:\ntavrel3/platform/stack.throwFromFixture(...)\n\t" +
                               kThisFile + ":"));
  EXPECT_THAT(text, HasSubstr("\ntavrel3/platform/stack.caughtStack(...)\n"));
  EXPECT_TRUE(text.ends_with("\n\n")) << text;
}

[[gnu::noinline]] void rethrowFromFixture() {
  try {
    throwFromFixture();
  } catch (const std::exception&) {
    // A bare throw goes through the run time's rethrow entry, not __cxa_throw, so no second record
    // is made.
    throw;
  }
}

[[gnu::noinline]] void rethrowPointerFromFixture() {
  std::exception_ptr failure;
  try {
    throwFromFixture();
  } catch (...) {
    // Holding the pointer keeps the exception object, and with it the record, alive after the
    // handler ends.
    failure = std::current_exception();
  }
  std::rethrow_exception(failure);
}

TEST(ThrownStackTextTest, ARethrowKeepsTheFirstThrowsStack) {
  for (void (*thrower)() : {rethrowFromFixture, rethrowPointerFromFixture}) {
    // Matching from the end of the header shows that the first throw's function is the innermost
    // frame, not the rethrowing one.
    EXPECT_THAT(caughtStack(thrower),
                HasSubstr(" [running]:\ntavrel3/platform/stack.throwFromFixture(...)\n"));
  }
}

[[gnu::noinline]] void throwFromTheLibrary() {
  const std::vector<int> empty;
  // The library throws std::out_of_range from its own code, so its frames may come before this
  // function's; the test therefore looks for the name anywhere in the text.
  static_cast<void>(empty.at(1));
}

TEST(ThrownStackTextTest, TheLibrarysOwnThrowsAreRecorded) {
  EXPECT_THAT(caughtStack(throwFromTheLibrary),
              HasSubstr("\ntavrel3/platform/stack.throwFromTheLibrary(...)\n"));
}

TEST(ThrownStackTextTest, ARecordGoesWithItsException) {
  // With 64 slots this makes 128 throws, which would use up the slots if destroyed exceptions kept
  // theirs.
  for (size_t i = 0; i < 2 * kMaxRecorded; ++i) caughtStack(throwFromFixture);
  std::vector<std::exception_ptr> alive;
  for (size_t i = 0; i < kMaxRecorded; ++i) {
    try {
      throwFromFixture();
    } catch (...) {
      alive.push_back(std::current_exception());
    }
  }
  for (const std::exception_ptr& failure : alive) {
    EXPECT_THAT(ThrownStackText(failure), HasSubstr("throwFromFixture"));
  }
  EXPECT_EQ(caughtStack(throwFromFixture), "");  // every slot taken
  // Drops the last reference to one exception; destroying it frees the single slot that the next
  // throw needs.
  alive.pop_back();
  EXPECT_THAT(caughtStack(throwFromFixture), HasSubstr("throwFromFixture"));
}

TEST(ThrownStackTextTest, NoRecordWithoutAThrow) {
  EXPECT_EQ(ThrownStackText(std::make_exception_ptr(std::runtime_error("made"))), "");
  EXPECT_EQ(ThrownStackText(nullptr), "");
}

TEST(CallGuardedTest, PassesArgumentsAndResults) {
  EXPECT_EQ(platform::CallGuarded([](int a, int b) { return a + b; }, 2, 3), 5);
  int n = 0;
  platform::CallGuarded([&n] { ++n; });
  EXPECT_EQ(n, 1);
  bool stopped = false;
  {
    // The jthread's destructor requests stop and joins at the end of this block, so the loop ends
    // and stopped can be read afterwards without a race.
    std::jthread thread(platform::Guarded([&stopped](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped = true;
    }));
  }
  EXPECT_TRUE(stopped);
}

struct SayOnDestruction {
  ~SayOnDestruction() { std::fputs("destructor ran\n", stderr); }
};

// A terminate handler that tells what it finds.
[[noreturn]] void sayFailureAndExit() {
  std::fputs(std::current_exception() ? "terminate with the exception\n" : "no exception\n",
             stderr);
  std::fputs(ThrownStackText(std::current_exception()).c_str(), stderr);
  // Leaves at once, without exit handlers or static destructors; the code 3 tells the death tests
  // that this handler ran.
  _exit(3);
}

[[gnu::noinline]] void failWithCleanUp() {
  SayOnDestruction cleanUp;
  throwFromFixture();
}

TEST(CallGuardedDeathTest, UnwindsThenTerminatesWithTheExceptionAndItsThrowStack) {
  // The order matters: the destructor's line comes first only if the stack was unwound before the
  // terminate handler ran, and the throw's frames must still be known by then.
  const std::string want =
      "^destructor ran\nterminate with the exception\nthread [0-9]+ \\[running\\]:\n"
      "tavrel3/platform/stack.throwFromFixture\\(...\\)\n";
  EXPECT_EXIT(
      {
        std::set_terminate(sayFailureAndExit);
        platform::CallGuarded(failWithCleanUp);
      },
      testing::ExitedWithCode(3), want);
  // The same outcome is wanted when the guarded function is the body of another thread.
  EXPECT_EXIT(
      {
        std::set_terminate(sayFailureAndExit);
        std::jthread(platform::Guarded(failWithCleanUp)).join();
      },
      testing::ExitedWithCode(3), want);
}

}  // namespace
}  // namespace tavrel::platform::stack
