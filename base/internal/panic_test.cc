/*
 * Ends a child process through Panic or PanicOnException in each death test, then matches status 2
 * and the text on standard error. The exit function writes to the same descriptor, so the position
 * of its line shows when it ran.
 */
#include "base/internal/panic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>

namespace tavrel::base::internal {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Counted in the child process of a death test, so the parent's copy stays 0.
int exitFunctionRuns = 0;

void countingExitFunction() {
  ++exitFunctionRuns;
  const char line[] = "exit function\n";
  (void)!::write(STDERR_FILENO, line, sizeof line - 1);
}

// Kept out of line so that the expected stack line does not depend on inlining.
[[gnu::noinline]] void panicFromFixture() { Panic("flag redefined: \"x\""); }

TEST(PanicDeathTest, MessageBlankLineAndStackThenStatusTwo) {
  EXPECT_EXIT(panicFromFixture(), testing::ExitedWithCode(2),
              AllOf(StartsWith("panic: flag redefined: \"x\"\n\nthread "),
                    HasSubstr("\ntavrel3/base/internal.panicFromFixture(...)\n"
                              "\tbase/internal/panic_test.cc:")));
}

TEST(PanicDeathTest, RunsTheExitFunctionFirstAndOnce) {
  EXPECT_EXIT(
      {
        SetPanicExitFunction(countingExitFunction);
        SetPanicExitFunction([] {
          // The nested Panic finds the exit function already taken, so it writes "panic: again"
          // and ends the process before "panic: first" is written. A second run would put another
          // "exit function" line ahead of it and break the match.
          countingExitFunction();
          if (exitFunctionRuns == 1) Panic("again");
        });
        Panic("first");
      },
      testing::ExitedWithCode(2), StartsWith("exit function\npanic: again\n\n"));
}

[[gnu::noinline]] void throwFromFixture() { throw std::out_of_range("index 3"); }

// By the time it returns, the throwing frame is unwound, so throwFromFixture can appear in the
// output just from the stack recorded at the throw.
std::exception_ptr caught(void (*thrower)()) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(PanicOnExceptionDeathTest, TheExceptionAndTheStackOfItsThrow) {
  EXPECT_EXIT(
      {
        SetPanicExitFunction(countingExitFunction);
        PanicOnException(caught(throwFromFixture));
      },
      testing::ExitedWithCode(2),
      "^exit function\npanic: std::out_of_range: index 3\n\nthread [0-9]+ \\[running\\]:\n"
      "tavrel3/base/internal.throwFromFixture\\(...\\)\n\tbase/internal/panic_test.cc:[0-9]+ "
      "\\+0x[0-9a-f]+\n(.|\n)*\n\n$");
}

// An int is no std::exception, so the message is the bare type name. The empty thrown stack sends
// PanicOnException on to Panic.
TEST(PanicOnExceptionDeathTest, WithoutARecordedThrowTheCallersStack) {
  EXPECT_EXIT(
      PanicOnException(std::make_exception_ptr(42)), testing::ExitedWithCode(2),
      "^panic: int\n\nthread [0-9]+ \\[running\\]:\n(.|\n)*\n"
      "tavrel3/base/internal.PanicOnExceptionDeathTest_WithoutARecordedThrowTheCallersStack_"
      "Test.TestBody\\(...\\)\n");
}

}  // namespace
}  // namespace tavrel::base::internal
