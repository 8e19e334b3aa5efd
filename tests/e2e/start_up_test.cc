// The program's start-up as a process sees it: the logging settings from the environment end a
// bad start before any browser starts, and accepted ones leave the run as it is without them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "tests/e2e/encoder_run.h"
#include "tests/support/media.h"

namespace tavrel {
namespace {

using ::testing::IsEmpty;
using testsupport::TestStream;

class StartUpTest : public EncoderTest {
 protected:
  // Runs the encoder on two frames with env added, against a fake browser that only leaves a
  // marker and ends, so that a started browser shows.
  Run encodeWithFakeBrowser(const std::string& env) {
    std::filesystem::remove(marker());
    return encode(TestStream(2, 64, 64), env + " KESTOR_PATH=" + browser_);
  }

  bool browserStarted() const { return std::filesystem::exists(marker()); }

 private:
  std::string marker() const { return dir() + "/launched"; }

  std::string browser_ = fakeBrowser("touch '" + marker() + "'");
};

// text with the time stamp, thread id and source line of each log line's header replaced.
std::string withoutTimesAndIds(const std::string& text) {
  static const std::regex header(R"(([IWEF])\d{4} \d\d:\d\d:\d\d\.\d{6} +\d+ ([^ :]+):\d+\])");
  return std::regex_replace(text, header, "$1mmdd hh:mm:ss.uuuuuu id $2:N]");
}

// The panic's message and the header of its stack, without the stack's frames.
std::string panicHead(const std::string& text) {
  const std::string header = "thread 1 [running]:\n";
  const size_t at = text.find(header);
  return at == std::string::npos ? text : text.substr(0, at + header.size());
}

TEST_F(StartUpTest, BadStderrThresholdIsFatalBeforeTheBrowserStarts) {
  Run run = encodeWithFakeBrowser("TAVREL_STDERRTHRESHOLD=bogus");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output, IsEmpty());
  EXPECT_EQ(withoutTimesAndIds(run.errors),
            "ERROR: logging before tavrel.Init: F"
            "mmdd hh:mm:ss.uuuuuu id start_up.cc:N] "
            "Invalid TAVREL_STDERRTHRESHOLD value \"bogus\": parsing \"bogus\": invalid "
            "syntax.\n");
  EXPECT_FALSE(browserStarted());
}

TEST_F(StartUpTest, AStandardErrorThatRejectsWritesEndsThroughTheSinkFailure) {
  // The FATAL line of a bad threshold cannot be written to a standard error opened for reading:
  // the sink's failure ends the process with the abort signal instead of status 1.
  const std::string status = dir() + "/status";
  const std::string command =
      Sprintf("TAVREL_STDERRTHRESHOLD=bogus '%s' </dev/null >/dev/null 2</dev/null; echo $? >'%s'",
              OVK_ENCODER, status);
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(readFile(status), Sprintf("%d\n", 128 + SIGABRT));
}

TEST_F(StartUpTest, BadSwitchesAndLogSizesPanicBeforeTheBrowserStarts) {
  const struct {
    std::string name;
    std::string value;
  } cases[] = {
      {"TAVREL_LOGTOSTDERR", "x"},   {"TAVREL_ALSOLOGTOSTDERR", "yes please"},
      {"TAVREL_MAX_LOG_MB", "12MB"}, {"TAVREL_MAX_LOG_MB", "-1"},
      {"TAVREL_MAX_LOG_MB", "1e3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    Run run = encodeWithFakeBrowser(c.name + "='" + c.value + "'");
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.output, IsEmpty());
    EXPECT_EQ(panicHead(run.errors), Sprintf("panic: log: error parsing %s=\"%s\": parsing "
                                             "\"%s\": invalid syntax\n\nthread 1 [running]:\n",
                                             c.name, c.value, c.value));
    EXPECT_FALSE(browserStarted());
  }
}

TEST_F(StartUpTest, AcceptedSettingsLeaveTheRunAsItIs) {
  Run plain = encodeWithFakeBrowser("");
  ASSERT_TRUE(browserStarted());
  for (const std::string env : {"TAVREL_MAX_LOG_MB=0x10", "TAVREL_MAX_LOG_MB=1_000",
                                "TAVREL_STDERRTHRESHOLD=", "TAVREL_STDERRTHRESHOLD=2",
                                "TAVREL_LOGTOSTDERR=true", "TAVREL_ALSOLOGTOSTDERR=0"}) {
    SCOPED_TRACE(env);
    Run run = encodeWithFakeBrowser(env);
    EXPECT_EQ(run.status, plain.status);
    EXPECT_EQ(run.output, plain.output);
    EXPECT_EQ(run.errors, plain.errors);
    EXPECT_TRUE(browserStarted());
  }
}

TEST_F(StartUpTest, AnEmptyInputStillEndsWithStatusZeroAndNoOutput) {
  Run run = encode("", "TAVREL_MAX_LOG_MB=0x10");
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.output, IsEmpty());
  EXPECT_THAT(run.errors, IsEmpty());
}

}  // namespace
}  // namespace tavrel
