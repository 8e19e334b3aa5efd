/*
 * Checks which verbosity level applies at a call site, by asking the fixtures and thisFileV
 * whether a level is on. Most checks come in pairs, a level that is on and the next one that is
 * off, which pins the level exactly. The settings belong to the whole process, so TearDown puts
 * them back after each test. With patterns set, levels are cached per call site, so some tests ask
 * before and after a change.
 */
#include "base/log/verbose.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "base/log/testdata/fixture.h"

namespace tavrel::base::log {
namespace {

using testdata::oneOtherV;
using testdata::oneThroughTwo;
using testdata::oneV;
using testdata::oneVDepth;
using testdata::twoV;
using testdata::twoVDepth;

// Has the signature of the fixtures' checks, so that tests can loop over them as function
// pointers.
bool thisFileV(Level level) { return static_cast<bool>(V(level)); }

class VerboseTest : public testing::Test {
 protected:
  void TearDown() override {
    // An Error is true when it holds one, so ASSERT_FALSE means that the text was accepted.
    ASSERT_FALSE(flags().setVModule(""));
    flags().setV(0);
  }
  static internal::verboseFlags& flags() { return internal::verbose(); }
  static void setVModule(std::string_view text) { ASSERT_FALSE(flags().setVModule(text)); }
};

TEST_F(VerboseTest, GlobalLevelWithoutPatterns) {
  EXPECT_TRUE(oneV(0));
  EXPECT_FALSE(oneV(1));
  flags().setV(2);
  for (auto check : {oneV, twoV, thisFileV}) {
    EXPECT_TRUE(check(2));
    EXPECT_FALSE(check(3));
  }
  EXPECT_TRUE(oneV(-5));
  flags().setV(std::numeric_limits<int32_t>::max());  // the fast path's "patterns set" value
  // The fast path takes this v for "patterns set" and calls the slow path, which finds no patterns
  // and compares v itself.
  EXPECT_TRUE(oneV(std::numeric_limits<int32_t>::max()));
  EXPECT_TRUE(oneVDepth(100000, 7));  // no frame needed without patterns
  flags().setV(std::numeric_limits<int32_t>::min());
  EXPECT_FALSE(oneV(std::numeric_limits<int32_t>::min() + 1));
  EXPECT_TRUE(oneV(std::numeric_limits<int32_t>::min()));
}

TEST_F(VerboseTest, PatternsPerFile) {
  const struct {
    std::string_view vmodule;
    // Where no pattern matches, v applies, which is 0 here.
    Level one, two, self;  // the level that applies in each file
  } kCases[] = {
      {"fixture=3", 3, 3, 0},
      {"fixture.cc=3", 0, 0, 0},
      {"verbose_test=4", 0, 0, 4},
      {"fix*=2", 2, 2, 0},
      {"tavrel3/base/log/testdata/one/fixture=2", 2, 0, 0},
      {"base/log/testdata/one/fixture=2", 0, 0, 0},
      {"tavrel3/base/log/testdata/*/fixture=2", 2, 2, 0},
      {"tavrel3/*/deep/fixture=5", 0, 5, 0},
      {"tavrel3/base/log/testdata/two/fixture=5", 0, 0, 0},
      {"*/one/*=1,*=6", 1, 6, 6},
      {"fixture=1,fix*=5", 1, 1, 0},
      {"fix*=5,fixture=1", 5, 5, 0},
      {"Fixture=3", 0, 0, 0},
      {"fixture=-2", -2, -2, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.vmodule);
    setVModule(c.vmodule);
    const std::pair<bool (*)(Level), Level> kChecks[] = {
        {oneV, c.one}, {oneOtherV, c.one}, {twoV, c.two}, {thisFileV, c.self}};
    for (const auto& [check, level] : kChecks) {
      EXPECT_TRUE(check(level));
      // For "fixture=-2" this asks for -1 and gets false: a pattern can also lower a file below v.
      EXPECT_FALSE(check(level + 1));
    }
  }
}

TEST_F(VerboseTest, DepthAnswersForCallers) {
  // Gives each file its own level: this one 3, one 2, two 1. The order matters, since fixture=1 in
  // front would match one as well.
  setVModule("verbose_test=3,*/one/fixture=2,fixture=1");
  EXPECT_TRUE(oneVDepth(0, 2));
  EXPECT_FALSE(oneVDepth(0, 3));
  EXPECT_TRUE(oneVDepth(1, 3));  // this file
  EXPECT_FALSE(oneVDepth(1, 4));
  EXPECT_TRUE(twoVDepth(0, 1));
  EXPECT_FALSE(twoVDepth(0, 2));
  // The frames from the check outwards are two, one and this file, so depths 0, 1 and 2 give
  // levels 1, 2 and 3.
  EXPECT_TRUE(oneThroughTwo(0, 1));
  EXPECT_FALSE(oneThroughTwo(0, 2));
  EXPECT_TRUE(oneThroughTwo(1, 2));
  EXPECT_FALSE(oneThroughTwo(1, 3));
  EXPECT_TRUE(oneThroughTwo(2, 3));
  EXPECT_FALSE(oneThroughTwo(2, 4));
}

TEST_F(VerboseTest, MissingFrameIsNotVerboseWithPatterns) {
  flags().setV(5);
  EXPECT_TRUE(oneVDepth(100000, 0));  // without patterns only v counts
  // Matches none of the files; it only makes the check look for the frame.
  setVModule("other=1");
  EXPECT_FALSE(oneVDepth(100000, 0));
  EXPECT_FALSE(oneVDepth(-1, 0));
  EXPECT_TRUE(oneVDepth(0, 5));
}

TEST_F(VerboseTest, UnknownSourceFileIsNotVerboseWithPatterns) {
  flags().setV(5);
  EXPECT_TRUE(testdata::noDebugV(5));
  // Would match any known file, so a false answer comes from the missing file name alone.
  setVModule("*=7");
  for (int i = 0; i < 2; ++i) {  // computed, then cached
    EXPECT_FALSE(testdata::noDebugV(0));
    EXPECT_FALSE(testdata::noDebugV(-2147483647));
  }
  EXPECT_TRUE(oneV(7));
}

TEST_F(VerboseTest, SettingVAfterCachingRecomputes) {
  setVModule("other=9");
  EXPECT_FALSE(oneV(2));  // cached at v = 0
  flags().setV(2);
  EXPECT_TRUE(oneV(2));
  EXPECT_TRUE(twoV(2));
  flags().setV(1);
  EXPECT_FALSE(oneV(2));
}

TEST_F(VerboseTest, SettingVModuleAfterCachingRecomputes) {
  setVModule("fixture=3");
  EXPECT_TRUE(oneV(3));
  EXPECT_TRUE(twoV(3));
  setVModule("*/one/fixture=1");
  EXPECT_FALSE(oneV(3));
  EXPECT_TRUE(oneV(1));
  EXPECT_FALSE(twoV(1));
  setVModule("");
  EXPECT_EQ(flags().moduleLength.load(), 0);
  EXPECT_FALSE(oneV(1));
}

TEST_F(VerboseTest, BadVModuleKeepsPatternsAndCache) {
  setVModule("fixture=3,b=1");
  EXPECT_TRUE(oneV(3));
  for (std::string_view bad : {"fixture=", "=1", "a=1=2", "fixture", "fixture= 4", "x=1,y"}) {
    // In "x=1,y" the first entry is good, but it isn't taken over either.
    SCOPED_TRACE(bad);
    EXPECT_EQ(flags().setVModule(bad).Text(),
              "syntax error: expect comma-separated list of filename=N");
    EXPECT_EQ(flags().vModuleString(), "fixture=3,b=1");
    EXPECT_EQ(flags().moduleLength.load(), 2);
    EXPECT_TRUE(oneV(3));
  }
}

TEST_F(VerboseTest, VModuleTextKeepsOrder) {
  setVModule("z=1,,a=2,m*=-3,");
  EXPECT_EQ(flags().vModuleString(), "z=1,a=2,m*=-3");
}

// Checkers on many threads while one thread changes v and vmodule: every state the setter goes
// through gives fixture one a level of 1 to 3, so the answers below hold throughout. Afterwards
// every call site answers for the last state, so no level from an earlier one stayed cached.
TEST_F(VerboseTest, ChecksWhileSettingsChange) {
  // Set before the checkers start: with v at 0 and no patterns, oneV(1) would be false and count
  // as wrong.
  setVModule("fixture=1");
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::jthread> checkers;
  for (int i = 0; i < 8; ++i) {
    checkers.emplace_back([&] {
      while (!done.load()) {
        if (!oneV(1) || oneV(4) || !oneOtherV(1) || !oneVDepth(0, 1)) wrong.fetch_add(1);
        // These answers vary with the settings and aren't judged; the calls only add traffic to
        // the cache.
        twoV(2);
        thisFileV(1);
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    setVModule(round % 2 == 0 ? "fixture=1" : "fix*=3,verbose_test=2");
    // The last round, 299, leaves v at 2, the level this file has at the end.
    flags().setV(round % 3);
  }
  setVModule("*/deep/*=4,fixture=2");
  // Must come before clear, which joins the threads: they loop until done is set. Only after the
  // join is the count in wrong final.
  done = true;
  checkers.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(oneV(2));
  EXPECT_FALSE(oneV(3));
  EXPECT_TRUE(twoV(4));
  EXPECT_TRUE(thisFileV(2));  // v
  EXPECT_FALSE(thisFileV(3));
}

}  // namespace
}  // namespace tavrel::base::log
