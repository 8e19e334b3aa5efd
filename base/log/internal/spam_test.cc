#include "base/log/internal/spam.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "tests/support/scoped_env.h"

namespace tavrel::base::log::internal {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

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
    testsupport::ScopedEnv tz("TZ", "EST5");
    EXPECT_EQ(currentTimezone(), "EST (currently UTC -05:00)");
  }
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
  EXPECT_EQ(info.got.size(), 4u);
  EXPECT_EQ(info.got[1], "Current timezone is ");
  EXPECT_THAT(verbose.got,
              ElementsAre("Current working directory unknown: getwd: No such file or directory"));
}

}  // namespace
}  // namespace tavrel::base::log::internal
