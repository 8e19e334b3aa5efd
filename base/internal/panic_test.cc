#include "base/internal/panic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tavrel::base::internal {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

int exitFunctionRuns = 0;

void countingExitFunction() {
  ++exitFunctionRuns;
  const char line[] = "exit function\n";
  (void)!::write(STDERR_FILENO, line, sizeof line - 1);
}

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
          countingExitFunction();
          if (exitFunctionRuns == 1) Panic("again");
        });
        Panic("first");
      },
      testing::ExitedWithCode(2), StartsWith("exit function\npanic: again\n\n"));
}

}  // namespace
}  // namespace tavrel::base::internal
