/*
 * Tests the log facade from two sides: whole lines caught by a capture, and the parsing, matching
 * and formatting functions called directly with tables of cases. The captured lines are rebuilt
 * with formatLine from the stamp found in them, and formatLine has its own tests with literal
 * text. Source positions are checked through __LINE__, so the distance between a logging call and
 * the __LINE__ that refers to it must not change. The vmodule table is process-wide state, which
 * the LogTest fixture clears around each test; the Init test needs a process of its own because
 * Init takes effect once.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include "log/internal/logger.h"
#include "tests/support/log_capture.h"

namespace tavrel::log {
namespace {

using internal::formatLine;
using platform::Sprintf;

// The base name alone, because fileLineHelper cuts the directories off the path before the line is
// laid out.
constexpr char kThisFile[] = "log_test.cc";

// Whether text looks like "mmdd hh:mm:ss.uuuuuu".
bool isTimeStamp(std::string_view text) {
  constexpr std::string_view kShape = "0000 00:00:00.000000";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast is needed because isdigit is undefined for negative values, which a plain char can
    // hold. Ranges are not checked: month 99 would pass.
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

// Compares a written line byte for byte with the expected one, taking its time stamp as given
// once the stamp has the right shape.
void expectLine(const std::string& actual, char letter, std::string_view file, int line,
                std::string_view message) {
  // One severity letter and a 20-character stamp make 21, so a longer line is needed for the
  // substr below to yield a whole stamp. A failure here leaves this helper only; the calling test
  // goes on.
  ASSERT_GT(actual.size(), 21u);
  const std::string time = actual.substr(1, 20);
  EXPECT_TRUE(isTimeStamp(time)) << actual;
  EXPECT_EQ(actual, formatLine(letter, time, getpid(), file, line, message));
}

class LogTest : public testing::Test {
 protected:
  // Uses up the single run of Init, so that a table from the environment is in place before SetUp
  // clears it and cannot replace a test's table later.
  static void SetUpTestSuite() { Init(); }
  void SetUp() override { SetVmodule(""); }
  void TearDown() override { SetVmodule(""); }

  testsupport::LogCapture out_;
};

TEST_F(LogTest, WarnfAndErrorfShowTheirCallersPosition) {
  Warnf("warning %d", 1);
  const int warnLine = __LINE__ - 1;
  Errorf("error %s", "two");
  const int errorLine = __LINE__ - 1;
  const std::vector<std::string> lines = out_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  expectLine(lines[0], 'W', kThisFile, warnLine, "warning 1");
  expectLine(lines[1], 'E', kThisFile, errorLine, "error two");
}

// Each helper logs once through one of the Skip forms and returns the line of that call.
[[gnu::noinline]] int warnSkipping(int skip) {
  // With skip 0 the line shows this call, with skip 1 the call of the helper. WarnfSkip passes 2 +
  // skip, and outputf and Output add one each, so fileLineHelper gets 4 for skip 0: Output,
  // outputf, WarnfSkip, then this function.
  WarnfSkip(skip, "skip %d", skip);
  return __LINE__ - 1;
}
[[gnu::noinline]] int errorSkipping(int skip) {
  ErrorfSkip(skip, "skip %d", skip);
  return __LINE__ - 1;
}
[[gnu::noinline]] int vlogWarnSkipping(int skip) {
  // Level 1 is verbose, so this line appears only while the table allows the directory of the
  // position shown.
  VlogWarnfSkip(skip, 1, "skip %d", skip);
  return __LINE__ - 1;
}
[[gnu::noinline]] int vlogErrorSkipping(int skip) {
  VlogErrorfSkip(skip, 1, "skip %d", skip);
  return __LINE__ - 1;
}

TEST_F(LogTest, SkipFormsShowPositionsFurtherUp) {
  struct Form {
    const char* name;
    int (*log)(int skip);
    char letter;
  };
  const Form forms[] = {{"WarnfSkip", warnSkipping, 'W'},
                        {"ErrorfSkip", errorSkipping, 'E'},
                        {"VlogWarnfSkip", vlogWarnSkipping, 'W'},
                        {"VlogErrorfSkip", vlogErrorSkipping, 'E'}};
  // Needed by the two Vlog forms, which log at level 1. Both skip values lead to a position in
  // this source file, so one key serves for both.
  SetVmodule("log=1");
  for (const Form& form : forms) {
    for (int skip : {0, 1}) {
      SCOPED_TRACE(Sprintf("%s, skip %d", form.name, skip));
      // The capture keeps the lines of earlier rounds, so each round checks that exactly one was
      // added.
      const size_t before = out_.Lines().size();
      const int helperLine = form.log(skip);
      const int callerLine = __LINE__ - 1;
      const std::vector<std::string> lines = out_.Lines();
      ASSERT_EQ(lines.size(), before + 1);
      expectLine(lines.back(), form.letter, kThisFile, skip == 0 ? helperLine : callerLine,
                 Sprintf("skip %d", skip));
    }
  }
}

// Forced into its caller, the function has no machine frame of its own. The position must still be
// the line of the Warnf call in here, not the line in the test that calls warnInlined.
[[gnu::always_inline]] inline int warnInlined() {
  Warnf("inlined");
  return __LINE__ - 1;
}

TEST_F(LogTest, InlinedCallerShowsItsOwnLine) {
  const int line = warnInlined();
  const std::vector<std::string> lines = out_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  expectLine(lines[0], 'W', kThisFile, line, "inlined");
}

TEST_F(LogTest, OutputTakesAnyLetterAndCountsFromItsCaller) {
  // Called without the wrapper and outputf in between, so depth 1 already means this test.
  Output(1, 0, 'X', "direct", {});
  const int line = __LINE__ - 1;
  const std::vector<std::string> lines = out_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  expectLine(lines[0], 'X', kThisFile, line, "direct");
}

TEST_F(LogTest, FormatWithoutArgumentsIsPrintedUnchanged) {
  // Without arguments the text never reaches the formatter, so a verb with no value and a lone
  // percent sign survive. In the next call there are arguments, and %% becomes a single percent
  // sign.
  Warnf("100%d %");
  Warnf("%d%% of %s", 5, "it");
  const std::vector<std::string> lines = out_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("] 100%d %\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("] 5% of it\n")) << lines[1];
}

TEST_F(LogTest, UnknownPositionShowsQuestionMarksAndLineZero) {
  // The table allows level 1 in any directory, yet the verbose line is dropped: with no position
  // there is no directory to match, and fileLineHelper returns before asking the table. The level
  // 0 line is marked as written before the lookup, so it comes out with the placeholder position.
  SetVmodule("*=9");
  // A depth far beyond the real stack, so that no caller is found.
  Output(100000, 0, 'E', "lost", {});
  Output(100000, 1, 'E', "verbose and lost", {});
  const std::vector<std::string> lines = out_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  expectLine(lines[0], 'E', "???", 0, "lost");
}

TEST_F(LogTest, VerboseLinesNeedTheVmoduleTable) {
  // Levels of 0 and below need no entry. A repeated key keeps its last level, so "log=3,log=1"
  // refuses level 2. The two large numbers guard the 64-bit levels: 4294967297 is 2^32 + 1 and
  // would shrink to 1 in 32 bits, refusing level 2.
  struct Case {
    const char* vmodule;
    int level;
    bool written;
  };
  // This file's directory is "log".
  const Case cases[] = {
      {"", 1, false},
      {"", 0, true},
      {"", -1, true},
      {"log=2", 1, true},
      {"log=2", 2, true},
      {"log=2", 3, false},
      {"lo*=1", 1, true},
      {"*=1", 1, true},
      {"encoder=9", 1, false},
      {"Log=1", 1, false},
      {"log=3,log=1", 2, false},
      {"x=5,log=2", 2, true},
      {"log=3000000000", 1, true},
      {"log=4294967297", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("%q at level %d", c.vmodule, c.level));
    SetVmodule(c.vmodule);
    const size_t before = out_.Lines().size();
    VlogWarnfSkip(0, c.level, "verbose");
    EXPECT_EQ(out_.Lines().size() - before, c.written ? 1u : 0u);
  }
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 16, kLinesEach = 300;
  const auto message = [](int thread, int n) {
    // Each thread repeats its own letter, from a to p, and the tail grows by 13 letters a line,
    // from 0 to 299 * 13 = 3887. Foreign text inside a line would therefore show, in short writes
    // and long ones.
    return Sprintf("t%d n%d %s", thread, n, std::string(n * 13 % 5000, 'a' + thread));
  };
  const auto writeLines = [&](int t) {
    // Kept on one line so that all threads report the same line number.
    for (int n = 0; n < kLinesEach; ++n) Warnf("%s", message(t, n));
  };
  const int line = __LINE__ - 2;
  {
    // The threads join when this block ends, so every line has been written before the capture is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(writeLines, t);
  }
  const std::vector<std::string> lines = out_.Lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kLinesEach});
  std::set<std::pair<int, int>> seen;
  for (const std::string& actual : lines) {
    int t = -1, n = -1;
    const size_t start = actual.find("] t");
    ASSERT_NE(start, std::string::npos) << actual;
    ASSERT_EQ(std::sscanf(actual.c_str() + start, "] t%d n%d ", &t, &n), 2) << actual;
    ASSERT_TRUE(t >= 0 && t < kThreads && n >= 0 && n < kLinesEach) << actual;
    // The message is rebuilt from the two numbers read out of the line, so the whole tail is
    // compared and not just its start.
    expectLine(actual, 'W', kThisFile, line, message(t, n));
    if (HasFailure()) return;  // one broken line is enough to show
    seen.insert({t, n});
  }
  // Pairs are distinct in the set and within range, so 16 * 300 = 4800 of them mean that each
  // message arrived exactly once.
  EXPECT_EQ(seen.size(), lines.size());
}

TEST(InitDeathTest, InstallsTheTableFromTheEnvironmentOnce) {
  // The threadsafe style starts the test program afresh for the child, so Init has not run there
  // yet; a plain fork would inherit a once flag that LogTest may have used up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if level 1 is allowed after the first Init and still refused after
  // the second. Clearing the table in between makes a second reading of the environment visible.
  EXPECT_EXIT(
      {
        setenv("TOLVARI_VMODULE", "log=1", 1);
        Init();
        const bool fromEnvironment = internal::fileLineHelper(1, 1).write;
        SetVmodule("");
        Init();
        const bool keptLater = !internal::fileLineHelper(1, 1).write;
        std::exit(fromEnvironment && keptLater ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(CalculateVmoduleMapTest, ParsesPieces) {
  struct Case {
    const char* text;
    internal::VmoduleMap want;
  };
  // Pieces that do not split into exactly two parts vanish, as "a=b=c" and "x" do, while a bad
  // level keeps its key with level 0. White space is trimmed from the key but spoils the level.
  // "+2" is read as 2, but "+-1" gives 0. One step beyond either 64-bit limit also gives 0 instead
  // of the nearest limit.
  const Case cases[] = {
      {"", {}},
      {"encoder=2", {{"encoder", 2}}},
      {"encoder=2,enc*=1", {{"encoder", 2}, {"enc*", 1}}},
      {"a=b=c,x,enc*=1", {{"enc*", 1}}},
      {"=3", {{"", 3}}},
      {"x= 2", {{"x", 0}}},
      {" x\t=2", {{"x", 2}}},
      {"x=2 ", {{"x", 0}}},
      {"a=1,b=2,a=4", {{"a", 4}, {"b", 2}}},
      {"a=zz,b=+2,c=-1,d=+-1,e=99999999999",
       {{"a", 0}, {"b", 2}, {"c", -1}, {"d", 0}, {"e", 99999999999}}},
      {"a=3000000000,b=9223372036854775807,c=-9223372036854775808",
       {{"a", 3000000000}, {"b", INT64_MAX}, {"c", INT64_MIN}}},
      {"a=9223372036854775808,b=-9223372036854775809", {{"a", 0}, {"b", 0}}},
      {",,", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("%q", c.text));
    EXPECT_EQ(internal::calculateVmoduleMap(c.text), c.want);
  }
}

TEST(VmoduleKeyMatchesTest, StarMatchesPrefixes) {
  struct Case {
    const char* key;
    const char* name;
    bool want;
  };
  // The star is a wildcard only at the end: in "e*r" it is an ordinary character. Alone it leaves
  // an empty prefix, which fits any name, whereas an empty key fits only the empty name.
  const Case cases[] = {
      {"enc*", "encoder", true},
      {"enc*", "enc", true},
      {"enc*", "en", false},
      {"*", "", true},
      {"*", "anything", true},
      {"encoder", "encoder", true},
      {"encoder", "Encoder", false},
      {"encoder", "encoders", false},
      {"", "", true},
      {"", "x", false},
      {"e*r", "eXr", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("%q against %q", c.key, c.name));
    EXPECT_EQ(internal::vmoduleKeyMatches(c.key, c.name), c.want);
  }
}

TEST(VmoduleAllowsTest, LevelsByDirectory) {
  struct Case {
    const char* vmodule;
    const char* directory;
    int level;
    bool want;
  };
  // "=3" applies only to a directory with an empty name. "x= 2" has an unreadable level and so
  // allows 0 at most, which refuses level 1.
  const Case cases[] = {
      {"encoder=2", "encoder", 1, true},
      {"encoder=2", "encoder", 2, true},
      {"encoder=2", "encoder", 3, false},
      {"encoder=2", "log", 1, false},
      {"enc*=1", "encoder", 1, true},
      {"enc*=1", "enc", 1, true},
      {"enc*=1", "encoder", 2, false},
      {"=3", "", 3, true},
      {"=3", "x", 1, false},
      {"x= 2", "x", 1, false},
      {"", "encoder", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("%q, %q at level %d", c.vmodule, c.directory, c.level));
    EXPECT_EQ(
        internal::vmoduleAllows(internal::calculateVmoduleMap(c.vmodule), c.directory, c.level),
        c.want);
  }
}

// This is the cheap question fileLineHelper asks before looking up a position, so it must say no
// when no entry reaches the level. The highest entry decides: "a=1,b=3" allows 3 and refuses 4.
TEST(VmoduleAllowsSomewhereTest, AsksOnlyForALevelThatSomeEntryAllows) {
  struct Case {
    const char* vmodule;
    int level;
    bool want;
  };
  const Case cases[] = {
      {"", 1, false},       {"encoder=1", 1, true}, {"encoder=1", 2, false},
      {"a=1,b=3", 3, true}, {"a=1,b=3", 4, false},  {"x=-1", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("%q at level %d", c.vmodule, c.level));
    EXPECT_EQ(internal::vmoduleAllowsSomewhere(internal::calculateVmoduleMap(c.vmodule), c.level),
              c.want);
  }
}

TEST(DirectoryNameTest, TakesTheComponentBeforeTheLastSlash) {
  struct Case {
    const char* path;
    const char* want;
  };
  // For "encoder/x.cc" no slash is left before the directory, and the whole of "encoder" is taken.
  // In "a//x.cc" the part before the last slash is "a/", whose last component is empty.
  const Case cases[] = {
      {"encoder/x.cc", "encoder"},
      {"a/b/encoder/x.cc", "encoder"},
      {"/x.cc", ""},
      {"a//x.cc", ""},
      {"x.cc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(internal::directoryName(c.path), c.want);
  }
}

TEST(FormatLineTest, PadsTheProcessIdToFiveColumns) {
  struct Case {
    int pid;
    const char* want;
  };
  // Five is a minimum width: a process id of seven digits is printed in full and pushes the rest
  // to the right.
  const Case cases[] = {
      {123, "W0102 03:04:05.000006   123 x.cc:7] m\n"},
      {12345, "W0102 03:04:05.000006 12345 x.cc:7] m\n"},
      {1234567, "W0102 03:04:05.000006 1234567 x.cc:7] m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(formatLine('W', "0102 03:04:05.000006", c.pid, "x.cc", 7, "m"), c.want);
  }
}

TEST(FormatLineTest, EveryMessageIsOneLine) {
  // The message ends in a backslash and an n that were there from the start; they pass unchanged
  // and look the same as a replaced line feed. The one real line feed in the result is the one
  // that ends the line.
  EXPECT_EQ(formatLine('E', "0102 03:04:05.000006", 1, "x.cc", 7, "a\nb\n\nc\\n"),
            "E0102 03:04:05.000006     1 x.cc:7] a\\nb\\n\\nc\\n\n");
}

TEST(TimeForLogTest, ShowsLocalMonthDayTimeAndMicroseconds) {
  struct Case {
    int month, day, hour, minute, second, micros;
    const char* want;
  };
  const Case cases[] = {
      {3, 5, 7, 8, 9, 42, "0305 07:08:09.000042"},
      {12, 31, 23, 59, 59, 999999, "1231 23:59:59.999999"},
      {1, 1, 0, 0, 0, 0, "0101 00:00:00.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = c.month - 1;
    local.tm_mday = c.day;
    local.tm_hour = c.hour;
    local.tm_min = c.minute;
    local.tm_sec = c.second;
    // Lets mktime work out whether daylight saving time applies. It uses the same local zone as
    // TimeForLog, so the expected text does not depend on where the test runs.
    local.tm_isdst = -1;
    // mktime yields whole seconds, so the microseconds are added afterwards; 42 of them must
    // appear as 000042.
    const auto time = std::chrono::system_clock::from_time_t(std::mktime(&local)) +
                      std::chrono::microseconds(c.micros);
    EXPECT_EQ(TimeForLog(time), c.want);
  }
}

}  // namespace
}  // namespace tavrel::log
