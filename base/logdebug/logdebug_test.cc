/*
 * Runs the fatal hook in death tests: the failing call is made in a child process, and the parent
 * checks how that child ended and what it wrote to stderr. The installed function is process-wide,
 * so the fixture puts the default back after each test.
 */
#include "base/logdebug/logdebug.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tavrel::base::logdebug {
namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

class LogdebugDeathTest : public ::testing::Test {
 protected:
  // In this style the child starts the test binary afresh and reruns the test up to its death
  // statement, so a SetFailf made before that takes effect there too.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override { SetFailf(nullptr); }
};

TEST_F(LogdebugDeathTest, DefaultRaisesTheFormattedMessageAsUnrecoverable) {
  EXPECT_EXIT(Failf("bad state %d in %q", 7, "slot"), ExitedWithCode(2),
              "^panic: bad state 7 in \"slot\"\n\nthread 1 \\[running\\]:\n");
}

// A replacement reporter in the shape of the logging library's Fatalf.
void exitWithMessage(std::string_view format, std::span<const platform::FormatArg> args) {
  std::fprintf(stderr, "F %s\n", platform::Format(format, args).c_str());
  std::exit(5);
}

TEST_F(LogdebugDeathTest, ReplacementIsCalledAndNullRestoresTheDefault) {
  SetFailf(&exitWithMessage);
  EXPECT_EXIT(Failf("x=%v", 1.5), ExitedWithCode(5), "^F x=1.5\n$");
  SetFailf(nullptr);
  EXPECT_EXIT(Failf("plain"), ExitedWithCode(2), "^panic: plain\n\n");
}

void returns(std::string_view, std::span<const platform::FormatArg>) {}

TEST_F(LogdebugDeathTest, ReplacementThatReturnsAborts) {
  SetFailf(&returns);
  EXPECT_EXIT(Failf("ignored"), KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace tavrel::base::logdebug
