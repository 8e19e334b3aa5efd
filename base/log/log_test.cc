/*
 * Checks the logging calls from the sinks' side: what metadata and text a message brings, and how
 * the fatal calls end the process. The sinks are made once, appended to the process-wide list and
 * shared by the tests, so the fixture clears and switches on the recorder before each test and
 * switches it off afterwards. Tests of calls that return read a copy of what was recorded. Tests
 * of calls that end the process run in a death test's child, which turns on the standard-error
 * sink so that the parent can match the output. Several tests compute expected line numbers from
 * __LINE__, so the spacing of their statements matters.
 */
#include "base/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/internal/trace_location.h"
#include "base/log/verbose.h"
#include "platform/guarded.h"

namespace tavrel::base::log {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// What one message brought to the sinks.
struct Seen {
  logsink::Meta meta;
  std::string line;
};

// A sink that keeps what it is given while a test watches, one that writes to standard error and
// one that fails, each switched on by the test that needs it.
struct TestSinks : logsink::Text {
  std::mutex mu;
  bool recording = false;  // guarded by mu
  // Counts queries even while recording is off, so a test can tell a message that was refused from
  // one about which the sinks were not even asked.
  int enabledCalls = 0;    // guarded by mu
  std::vector<Seen> seen;  // guarded by mu

  bool Enabled(const logsink::Meta&) override {
    std::lock_guard lock(mu);
    ++enabledCalls;
    return recording;
  }
  logsink::Emitted Emit(const logsink::Meta& meta, std::string_view line) override {
    std::lock_guard lock(mu);
    // The text is copied, because line is only a view of the caller's storage and the tests read
    // it after Emit has returned.
    seen.push_back({meta, std::string(line)});
    return {int64_t(line.size()), {}};
  }
};

struct SwitchedSink : logsink::Text {
  // Not guarded by a lock: the tests set both switches before the logging call, and before
  // starting the thread that makes it.
  bool on = false;
  bool fail = false;
  bool Enabled(const logsink::Meta&) override { return on; }
  logsink::Emitted Emit(const logsink::Meta&, std::string_view line) override {
    if (fail) return {0, platform::Error::New("write /dev/broken: no space left")};
    std::fwrite(line.data(), 1, line.size(), stderr);
    return {int64_t(line.size()), {}};
  }
};

// Appended on the first call only, by the static's initialiser. The sink is not deleted, so the
// reference given to the list stays valid until the process ends.
TestSinks& sinks() {
  static TestSinks* const s = [] {
    auto* s = new TestSinks();
    logsink::AppendTextSink(*s);
    return s;
  }();
  return *s;
}

SwitchedSink& toStderr() {
  static SwitchedSink* const s = [] {
    auto* s = new SwitchedSink();
    logsink::AppendTextSink(*s);
    return s;
  }();
  return *s;
}

SwitchedSink& failing() {
  static SwitchedSink* const s = [] {
    auto* s = new SwitchedSink();
    s->fail = true;
    logsink::AppendTextSink(*s);
    return s;
  }();
  return *s;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts both sinks in the list while they are still off. Nothing turns them off again, since
    // they are turned on only in the child processes of death tests.
    toStderr();
    failing();
    std::lock_guard lock(sinks().mu);
    sinks().recording = true;
    sinks().enabledCalls = 0;
    sinks().seen.clear();
  }
  void TearDown() override {
    std::lock_guard lock(sinks().mu);
    sinks().recording = false;
  }
  // Returns a copy made under the lock, so a test can index it without holding mu.
  std::vector<Seen> Got() {
    std::lock_guard lock(sinks().mu);
    return sinks().seen;
  }
};

[[gnu::noinline]] void infoFromHelper(int depth, int* line) {
  *line = __LINE__ + 1;
  InfoDepthf(depth, "from helper");
}

TEST_F(LogTest, CallsReportTheirCallerAndSeverity) {
  // The four calls below must stay on consecutive lines: call i is expected at line + i, so the
  // WarningDepthf call, i = 2, at line + 2.
  const int line = __LINE__ + 1;
  Infof("frame %d", 7);
  Errorf("e");
  WarningDepthf(0, "w");
  ErrorDepthf(0, "ed");
  const std::vector<Seen> got = Got();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].meta.File, "base/log/log_test.cc");
  EXPECT_EQ(got[0].meta.Line, line);
  EXPECT_EQ(got[0].meta.Severity, logsink::kInfo);
  EXPECT_FALSE(got[0].meta.Verbose);
  // The metadata carries the path from the repository root, the text only the base name. The text
  // handed to a sink already ends with its newline.
  EXPECT_THAT(got[0].line, EndsWith(" log_test.cc:" + std::to_string(line) + "] frame 7\n"));
  const logsink::Severity want[] = {logsink::kInfo, logsink::kError, logsink::kWarning,
                                    logsink::kError};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].meta.Severity, want[i]);
    EXPECT_EQ(got[i].meta.Line, line + i);
    EXPECT_EQ(got[i].meta.Thread, platform::os::ThreadNumber());
  }
}

// One helper is called with both depths. Depth 0 must give the line of InfoDepthf inside it, depth
// 1 the line of the second call here, so a count that is off by one frame shows.
TEST_F(LogTest, DepthCountsFramesAboveTheCaller) {
  int helperLine = 0;
  infoFromHelper(0, &helperLine);
  const int callerLine = __LINE__ + 1;
  infoFromHelper(1, &helperLine);
  const std::vector<Seen> got = Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].meta.Line, helperLine);
  EXPECT_EQ(got[1].meta.Line, callerLine);
}

TEST_F(LogTest, FalseVerboseValueDoesNothingAtAll) {
  Verbose(false).Infof("never %d", 1);
  Verbose(false).InfoDepthf(0, "never");
  {
    // Checked before the true case logs: SetUp zeroed the counter, so zero here means neither
    // false call reached a sink's Enabled.
    std::lock_guard lock(sinks().mu);
    EXPECT_EQ(sinks().enabledCalls, 0);
  }
  const int line = __LINE__ + 1;
  Verbose(true).Infof("shown");
  const std::vector<Seen> got = Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].meta.Verbose);
  EXPECT_EQ(got[0].meta.Line, line);
}

TEST_F(LogTest, BacktraceLocationAddsTheStackBelowTheMessage) {
  // Names the first logging call in the loop, three lines down. The second call has the same file
  // and differs only in its line, so it must stay without a stack.
  const int line = __LINE__ + 3;
  ASSERT_FALSE(internal::backtraceLocations().Set("log_test.cc:" + std::to_string(line)));
  for (int i = 0; i < 2; ++i) {
    Infof("traced");
    Infof("untraced");
  }
  // Cleared before the assertions, as a failing ASSERT returns at once and would leave the
  // location set for later tests. Set's result tests true on an error.
  ASSERT_FALSE(internal::backtraceLocations().Set(""));
  const std::vector<Seen> got = Got();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_THAT(got[0].line, HasSubstr("] traced\n\nthread "));
  EXPECT_THAT(got[0].line, HasSubstr("LogTest_BacktraceLocationAddsTheStackBelowTheMessage"));
  EXPECT_THAT(got[0].line, EndsWith("\n\n\n"));
  EXPECT_THAT(got[1].line, Not(HasSubstr("thread ")));
}

// The pattern wants the lost line first, then a FATAL line carrying the sink's error text, and
// sinkf in the first frame of the stack.
TEST_F(LogTest, SinkErrorEndsTheProcessAfterOneFatalLine) {
  EXPECT_EXIT(
      {
        toStderr().on = true;
        failing().on = true;
        Infof("lost");
      },
      ::testing::KilledBySignal(SIGABRT),
      "^I[0-9 :.]+ +[0-9]+ log_test.cc:[0-9]+\\] lost\n"
      "F[0-9 :.]+ +[0-9]+ front_end.cc:[0-9]+\\] log: exiting because of error writing previous "
      "log to sinks: write /dev/broken: no space left\n\nthread [0-9]+ \\[running\\]:\n"
      "[^\n]*sinkf[^\n]*\n");
}

TEST_F(LogTest, FatalfWritesTheLineAndTheStackAndDiesOfSigabrt) {
  EXPECT_EXIT(
      {
        toStderr().on = true;
        Fatalf("boom %d", 1);
      },
      ::testing::KilledBySignal(SIGABRT),
      "^F[0-9 :.]+ +[0-9]+ log_test.cc:[0-9]+\\] boom 1\n\nthread [0-9]+ \\[running\\]:\n"
      "(.|\n)*LogTest_FatalfWritesTheLineAndTheStackAndDiesOfSigabrt(.|\n)*\n\n$");
}

void fatalFromAGuardedThread() {
  toStderr().on = true;
  std::jthread(platform::Guarded([] { Fatalf("boom from a thread"); })).join();
}

// The optional groups between the frames allow further frames there, but the order is fixed: the
// lambda, then CallGuarded, then the lambda made by Guarded.
TEST_F(LogTest, FatalfInAGuardedThreadNamesTheLambdaAndTheGuardsFrames) {
  EXPECT_EXIT(fatalFromAGuardedThread(), ::testing::KilledBySignal(SIGABRT),
              "^F[0-9 :.]+ +[0-9]+ log_test.cc:[0-9]+\\] boom from a thread\n\n"
              "thread [0-9]+ \\[running\\]:\n"
              "tavrel3/base/log\\.fatalFromAGuardedThread\\.func1\\(\\.\\.\\.\\)\n"
              "\tbase/log/log_test\\.cc:[0-9]+ \\+0x[0-9a-f]+\n((.|\n)*\n)?"
              "tavrel3/platform\\.CallGuarded\\(\\.\\.\\.\\)\n"
              "\tplatform/guarded\\.h:[0-9]+ \\+0x[0-9a-f]+\n((.|\n)*\n)?"
              "tavrel3/platform\\.Guarded\\.func1\\(\\.\\.\\.\\)\n"
              "\tplatform/guarded\\.h:[0-9]+ \\+0x[0-9a-f]+\n(.|\n)*\n\n$");
}

// Depth 1 steps over this helper, so the line reported is that of its call in the test.
[[gnu::noinline]] void fatalFromHelper() {
  toStderr().on = true;
  FatalDepthf(1, "deep");
}

TEST_F(LogTest, FatalDepthfReportsTheCallersCaller) {
  // The statements of a death test all sit on the line of the macro.
  const std::string want =
      "^F[0-9 :.]+ +[0-9]+ log_test.cc:" + std::to_string(__LINE__ + 1) + "\\] deep\n";
  EXPECT_EXIT(fatalFromHelper(), ::testing::KilledBySignal(SIGABRT), want);
}

// The closing $ directly after the message is what rules out a stack.
TEST_F(LogTest, ExitfWritesOneLineWithoutStackAndExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        toStderr().on = true;
        Exitf("bad %s", "setting");
      },
      ::testing::ExitedWithCode(1), "^F[0-9 :.]+ +[0-9]+ log_test.cc:[0-9]+\\] bad setting\n$");
}

}  // namespace
}  // namespace tavrel::base::log
