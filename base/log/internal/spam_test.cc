/*
 * Checks the start-up lines at three levels: the helpers that produce single values, spam with
 * made-up inputs, and initFunction with the real process. Lines collects what spam passes to its
 * callbacks, while Recording is a log sink that catches what initFunction sends through the real
 * logging calls. The sink stays registered once added, so its on switch limits recording to the
 * calls under test.
 */
#include "base/log/internal/spam.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/log/internal/file_settings.h"
#include "base/logsink/logsink.h"
#include "tests/support/scoped_env.h"

namespace tavrel::base::log::internal {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The half-hour zones on both sides of UTC show that the minutes carry no sign of their own.
TEST(TimezoneTextTest, AbbreviationAndSignedOffset) {
  const struct {
    std::string abbreviation;
    std::chrono::seconds offset;
    std::string want;
  } cases[] = {{"EST", -5h, "EST (currently UTC -05:00)"},
               {"UTC", 0s, "UTC (currently UTC +00:00)"},
               {"IST", 5h + 30min, "IST (currently UTC +05:30)"},
               {"NST", -(3h + 30min), "NST (currently UTC -03:30)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(timezoneText(c.abbreviation, c.offset), c.want);
  }
}

TEST(TimezoneTextTest, CurrentZoneFollowsTz) {
  {
    // In the TZ syntax the number counts hours west of UTC, so "EST5" means an offset of -5 hours.
    testsupport::ScopedEnv tz("TZ", "EST5");
    EXPECT_EQ(currentTimezone(), "EST (currently UTC -05:00)");
  }
  // This comes after the inner block, when the ScopedEnv is gone and no longer holds TZ at "EST5".
  tzset();  // the process's own zone again for the tests after this one
}

TEST(CommandLineArgsTest, StartsWithTheProgram) {
  const std::vector<std::string> args = commandLineArgs();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args[0], program_invocation_name);
}

// Every call of a logging function, formatted.
struct Lines {
  std::vector<std::string> got;
  // The returned function holds a pointer to this object, so the object must stay in place for as
  // long as the function is used.
  Logf logf() {
    return [this](std::string_view format, std::span<const platform::FormatArg> args) {
      got.push_back(platform::Format(format, args));
    };
  }
};

TEST(SpamTest, OneCallPerLineInOrder) {
  Lines info, verbose;
  SpamInputs in;
  in.pid = 4242;
  in.workingDir = std::string("/home/alice");
  in.timezone = "EST (currently UTC -05:00)";
  // White space at both ends has to go, while the line break in the middle stays and does not
  // start a second call.
  in.summary = "\n Built on x\nBuilt at y \n\n";
  in.args = {"/bin/encoder", "-v"};
  spam(info.logf(), verbose.logf(), in);
  EXPECT_THAT(info.got, ElementsAre("Process id 4242", "Current working directory /home/alice",
                                    "Current timezone is EST (currently UTC -05:00)",
                                    "Built on x\nBuilt at y", "Command line arguments:",
                                    " argv[0]: '/bin/encoder'", " argv[1]: '-v'"));
  EXPECT_THAT(verbose.got, ElementsAre());
}

TEST(SpamTest, UnreadableWorkingDirectoryIsToldVerbosely) {
  Lines info, verbose;
  SpamInputs in;
  in.workingDir = platform::Error::New("getwd: No such file or directory");
  spam(info.logf(), verbose.logf(), in);
  // The four are the process id, the time zone, the empty summary and the arguments heading. With
  // the directory line gone, the time zone moves up to index 1.
  EXPECT_EQ(info.got.size(), 4u);
  EXPECT_EQ(info.got[1], "Current timezone is ");
  EXPECT_THAT(verbose.got,
              ElementsAre("Current working directory unknown: getwd: No such file or directory"));
}

// Keeps the messages of the logging calls while on.
struct Recording : logsink::Text {
  bool on = false;
  std::vector<std::string> lines;
  bool Enabled(const logsink::Meta&) override { return on; }
  logsink::Emitted Emit(const logsink::Meta&, std::string_view line) override {
    // Cuts the header, which ends at the first "] ", so that tests compare the message alone, with
    // its line break.
    lines.emplace_back(line.substr(line.find("] ") + 2));
    return {int64_t(line.size()), {}};
  }
};

// The sink is created and registered on the first call and never deleted, so it stays valid for
// log calls made until the process ends.
Recording& recording() {
  static Recording* const r = [] {
    auto* r = new Recording();
    logsink::AppendTextSink(*r);
    return r;
  }();
  return *r;
}

TEST(InitFunctionTest, LogsTheStartUpLinesUnlessSilent) {
  bool version = false, silentInit = false;
  const InitFlags flags{&version, &silentInit};
  recording().on = true;
  initFunction(flags);
  recording().on = false;
  // Moving the vector out leaves the recorded one empty, which the silent check at the end relies
  // on.
  std::vector<std::string> lines = std::move(recording().lines);
  // A lower bound, because further command-line arguments add lines; it also stops the test before
  // the indexing below could run past the end.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Process id " + std::to_string(getpid()) + "\n");
  EXPECT_EQ(lines[1], "Current working directory " + *machineWorkingDir() + "\n");
  EXPECT_EQ(lines[2], "Current timezone is " + currentTimezone() + "\n");
  EXPECT_THAT(lines[3], ::testing::StartsWith("Built on "));
  EXPECT_EQ(lines[4], "Command line arguments:\n");
  EXPECT_EQ(lines[5], " argv[0]: '" + std::string(program_invocation_name) + "'\n");

  silentInit = true;
  recording().on = true;
  initFunction(flags);
  recording().on = false;
  EXPECT_THAT(recording().lines, ElementsAre());
}

TEST(InitFunctionDeathTest, VersionPrintsProgramAndSummaryAndExitsWithZero) {
  bool version = true, silentInit = false;
  // The exit happens in a child process. The pattern ends in two line breaks: the last one of the
  // summary and the one initFunction adds.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);  // so that the death test sees standard output
        initFunction({&version, &silentInit});
      },
      ::testing::ExitedWithCode(0), "^base_log_test\nBuilt on [^\n]*\n(.|\n)*\n\n$");
}

}  // namespace
}  // namespace tavrel::base::log::internal
