// This test program has no stamp of its own: the process-wide values are the defaults.
#include "base/build/build.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "base/build/internal/stamp.h"
#include "platform/text/format.h"
#include "tests/support/scoped_env.h"

namespace tavrel::base::build {
namespace {

using internal::Normalized;
using internal::Stamp;

// The summary's fourth line, the only one that depends on the compiler building this test.
std::string toolchainLine(std::string_view prefix) {
  const Toolchain& t = Compiled();
  return platform::Sprintf("%v with %s %s for %s/%s\n", prefix, t.compiler, t.version, t.os,
                           t.arch);
}

TEST(BuildTest, UnstampedSummary) {
  // Compares the whole text, which pins the order of the lines, the blank that opens the second to
  // fifth, and the absence of a label line. The epoch shows as Dec 31 because Pacific time is then
  // eight hours behind UTC.
  EXPECT_EQ(Summary(""),
            "Built on Dec 31 1969 16:00:00 -0800 (0)\n"
            " at redacted@redacted:.\n"
            " as unknown\n" +
                toolchainLine("") +
                " from changelist 0 in a unknown client based on redacted\n"
                "Build tool: unknown\n"
                "Build target: unknown\n"
                "Build id: unknown\n"
                "Built with GCC experiments: unknown\n"
                "Built with PGO profile: unknown\n"
                "Built with protobuf overrides: unknown\n");
}

TEST(BuildTest, PrefixStartsEveryLine) {
  const std::string summary = Summary("> ");
  // Two blanks stand before "at": one ends the prefix, the other belongs to the line itself.
  EXPECT_TRUE(summary.starts_with("> Built on Dec 31 1969 16:00:00 -0800 (0)\n>  at "));
  EXPECT_NE(summary.find(toolchainLine("> ")), std::string::npos);
  EXPECT_TRUE(summary.ends_with("\n> Built with protobuf overrides: unknown\n"));
}

TEST(BuildTest, UnstampedValuesAreDefaults) {
  Init();
  const Values& v = Stamped();
  EXPECT_EQ(v.buildLocation, "redacted@redacted:.");
  EXPECT_EQ(v.buildTimestamp, "0");
  EXPECT_EQ(v.buildLabel, "");
  EXPECT_EQ(v.changelist, "");
  EXPECT_EQ(v.workspaceSnapshot, "unknown");
  // Calls without arguments read the same object as v, through the default argument Stamped().
  EXPECT_EQ(Time().time_since_epoch().count(), 0);
  EXPECT_EQ(TimePST(), "Dec 31 1969 16:00:00 -0800");
  EXPECT_EQ(CL(), 0);
  EXPECT_EQ(ClientInfo(), "changelist 0 in a unknown client based on redacted");
}

TEST(BuildTest, ThisToolchain) {
  const Toolchain& t = Compiled();
#if defined(__GNUC__) && !defined(__clang__)
  EXPECT_EQ(t.compiler, "gcc");
  EXPECT_EQ(t.label, "GCC");
  // GCC's __VERSION__ may carry more text after the number, hence starts_with. Clang is left out
  // above because it also defines __GNUC__ but words __VERSION__ differently.
  EXPECT_TRUE(std::string(__VERSION__).starts_with(t.version)) << __VERSION__ << " " << t.version;
#endif
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(t.os, "linux");
  EXPECT_EQ(t.arch, "amd64");
#endif
}

TEST(BuildTest, NormalisationTrimsAndFillsDefaults) {
  // Covers the ways a value can be empty: blanks only, "" for buildTarget, and nullptr for members
  // not named here, such as pgoProfile. Designated initialisers must keep the order in which Stamp
  // declares its members.
  const Values v = Normalized({.buildLocation = " \t\n ",
                               .buildTool = "  CMake 3.25  ",
                               .buildLabel = "   ",
                               .depotPath = "\vdepot\r",
                               .buildTarget = ""});
  EXPECT_EQ(v.buildLocation, "redacted@redacted:.");
  EXPECT_EQ(v.buildTool, "CMake 3.25");
  EXPECT_EQ(v.buildLabel, "");
  EXPECT_EQ(v.depotPath, "depot");
  EXPECT_EQ(v.buildTarget, "unknown");
  EXPECT_EQ(v.pgoProfile, "unknown");
}

TEST(BuildTest, ClientStatus) {
  // "10" shows that a leading "1" is not enough, " 0 " that trimming happens before the
  // comparison, and "mint" that a result text is not accepted as a state.
  const struct {
    const char* state;
    std::string_view status;
  } kCases[] = {{"1", "mint"},       {"0", "modified"}, {"10", "unknown"},  {"", "unknown"},
                {" 0 ", "modified"}, {"2", "unknown"},  {"mint", "unknown"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(ClientStatus(Normalized({.clientState = c.state})), c.status);
  }
}

TEST(BuildTest, ChangelistsAndBaselineClause) {
  // The clause depends on the numbers, not the texts: "12x" and "+-1" differ but both read as 0,
  // so it is left out. "0x10" is not taken as hexadecimal and gives 0, while " 4" is trimmed and
  // gives 4.
  const struct {
    const char *changelist, *baseline;
    int64_t cl, baselineCL;
    std::string_view info;
  } kCases[] = {
      {"", "", 0, 0, "changelist 0 in a unknown client based on redacted"},
      {"12", "12", 12, 12, "changelist 12 in a unknown client based on redacted"},
      {"12", "", 12, 0, "changelist 12 with baseline 0 in a unknown client based on redacted"},
      {"12", "9", 12, 9, "changelist 12 with baseline 9 in a unknown client based on redacted"},
      {"+7", "-3", 7, -3, "changelist 7 with baseline -3 in a unknown client based on redacted"},
      {"12x", "+-1", 0, 0, "changelist 0 in a unknown client based on redacted"},
      {"0x10", " 4", 0, 4, "changelist 0 with baseline 4 in a unknown client based on redacted"},
  };
  for (const auto& c : kCases) {
    // %q puts quotes around both texts, so empty ones and blanks stay visible in a failure
    // message.
    SCOPED_TRACE(platform::Sprintf("%q %q", c.changelist, c.baseline));
    const Values v = Normalized({.changelist = c.changelist, .baselineChangelist = c.baseline});
    EXPECT_EQ(CL(v), c.cl);
    EXPECT_EQ(BaselineCL(v), c.baselineCL);
    EXPECT_EQ(ClientInfo(v), c.info);
  }
}

TEST(BuildTest, WorkspaceClause) {
  const platform::Result<NolbInfo> none = NOLB(Normalized({.workspaceSnapshot = "unknown"}));
  // ASSERT rather than EXPECT, so the test stops before it reads an error from a result that holds
  // none.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "no NOLB information available");

  // workspaceName is left unset, so the clause below shows its fallback, "redacted", beside the
  // real snapshot.
  const Values v = Normalized({.clientState = "1", .workspaceSnapshot = "4711"});
  const platform::Result<NolbInfo> info = NOLB(v);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->snapshot, "4711");
  EXPECT_EQ(ClientInfo(v),
            "changelist 0 in a mint client based on redacted in Nolb workspace redacted at "
            "snapshot 4711");
}

TEST(BuildTest, BuildTimes) {
  // "soon" is no number and falls back to the epoch. The November and July rows check both Pacific
  // offsets, and July also the blank that pads a one-digit day. The last row is midnight UTC on
  // Dec 31 1969, so the Pacific date is a day earlier.
  const struct {
    const char* timestamp;
    int64_t seconds;
    std::string_view pacific;
  } kCases[] = {
      {"0", 0, "Dec 31 1969 16:00:00 -0800"},
      {"soon", 0, "Dec 31 1969 16:00:00 -0800"},
      {"1700000000", 1700000000, "Nov 14 2023 14:13:20 -0800"},
      {"1688256000", 1688256000, "Jul  1 2023 17:00:00 -0700"},
      {"-86400", -86400, "Dec 30 1969 16:00:00 -0800"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.timestamp);
    const Values v = Normalized({.buildTimestamp = c.timestamp});
    EXPECT_EQ(Time(v).time_since_epoch().count(), c.seconds);
    EXPECT_EQ(TimePST(v), c.pacific);
  }
}

TEST(BuildTest, ZoneWithMinutesEastOfUTC) {
  // An offset of 19800 seconds is 330 minutes, which splits into 5 hours and 30 minutes.
  EXPECT_EQ(internal::FormatInZone(std::chrono::sys_seconds{}, "Asia/Kolkata"),
            "Jan  1 1970 05:30:00 +0530");
}

TEST(BuildTest, UnknownZoneFallsBackToLocalZone) {
  testsupport::ScopedEnv tz("TZ", "Asia/Kathmandu");
  // localtime_r need not look at a changed TZ by itself; tzset makes the C library read it again.
  tzset();
  const std::time_t t = 1700000000;
  std::tm local{};
  ASSERT_NE(localtime_r(&t, &local), nullptr);
  char expected[64];
  // %e pads the day with a blank and %z writes +hhmm, the layout that FormatInZone produces.
  // strftime returns 0 when the buffer is too small.
  ASSERT_GT(std::strftime(expected, sizeof expected, "%b %e %Y %H:%M:%S %z", &local), 0u);
  EXPECT_EQ(internal::FormatInZone(std::chrono::sys_seconds(std::chrono::seconds(t)), "No/Such"),
            expected);
  // Without this literal the test could pass with TZ ignored, since both sides would then use the
  // same wrong zone. 22:13:20 UTC plus 5:45 is 03:58:20 on the next day.
  EXPECT_EQ(std::string(expected), "Nov 15 2023 03:58:20 +0545");  // the local zone is in force
}

}  // namespace
}  // namespace tavrel::base::build
