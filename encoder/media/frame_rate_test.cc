/*
 * Checks frame rates from both ends: text becomes a fraction, a fraction gives frame times and a
 * nanosecond period, and that period must lead back to the same fraction. Rates are compared by
 * numerator and denominator, so an equal rate that is not in lowest terms fails. The last tests
 * keep "no rate chosen" apart from a bad setting, which is an error.
 */
#include "encoder/media/frame_rate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::encoder::media {
namespace {

TEST(ParseFrameRate, ReadsIntegersDecimalsAndFractionsInLowestTerms) {
  struct Case {
    std::string text;
    FrameRate want;
  } cases[] = {
      {"30", {30, 1}},
      {"25", {25, 1}},
      {"1", {1, 1}},
      {"29.97", {2997, 100}},
      {"23.976", {2997, 125}},
      {"0.5", {1, 2}},
      {"24000/1001", {24000, 1001}},
      {"60/2", {30, 1}},
      {"1000", {1000, 1}},
      {"007", {7, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    platform::Result<FrameRate> rate = ParseFrameRate(c.text);
    // Stops the test here on a failure, since the next line dereferences the result.
    ASSERT_TRUE(rate.ok()) << rate.error().Text();
    EXPECT_EQ(*rate, c.want);
  }
}

TEST(ParseFrameRate, RejectsEverythingElse) {
  // Besides malformed text, this holds well-formed rates above the limit of 1000: 1001, and
  // 2001/2, which is 1000.5.
  for (std::string text : {"",    "0",      "0.0", "0/1",  "1/0",    "-30",        "+30",   "30fps",
                           " 30", "30 ",    "3e1", "1.",   ".5",     "1..2",       "1/2/3", "/2",
                           "2/",  "30.5/2", "nan", "1001", "2001/2", "1234567890", "0x1e"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseFrameRate(text).ok());
  }
}

// Frame 2 at 30 per second falls at 66.67 ms and gives 67. Frame 1 at 2000 per second falls at
// exactly 0.5 ms and shows that halves go up; that rate is built directly because the parser would
// refuse it. The frame 2^40 leaves a remainder of 1 when its time is divided by 3, so it rounds
// down.
TEST(FrameRate, FrameTimesRoundToTheNearestMillisecond) {
  struct Case {
    FrameRate rate;
    int64_t frame;
    int64_t wantMs;
  } cases[] = {
      {{30, 1}, 0, 0},
      {{30, 1}, 1, 33},
      {{30, 1}, 2, 67},
      {{30, 1}, 60, 2000},
      {{24000, 1001}, 1, 42},
      {{24000, 1001}, 3, 125},
      {{24000, 1001}, 24000, 1001000},
      {{1, 1}, 40, 40000},
      {{2000, 1}, 1, 1},
      {{1000, 1}, 7, 7},
      {{3, 1}, 1, 333},
      {{30, 1}, int64_t{1} << 40, ((int64_t{1} << 40) * 100 + 1) / 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate.num << "/" << c.rate.den << " frame " << c.frame);
    EXPECT_EQ(c.rate.FrameTimeMs(c.frame), c.wantMs);
  }
}

TEST(FrameRate, PeriodAndDuration) {
  EXPECT_EQ((FrameRate{30, 1}.PeriodNs()), 33'333'333u);
  EXPECT_EQ((FrameRate{24000, 1001}.PeriodNs()), 41'708'333u);
  EXPECT_EQ((FrameRate{2, 3}.PeriodNs()), 1'500'000'000u);
  EXPECT_DOUBLE_EQ((FrameRate{30, 1}.DurationMs(90)), 3000.0);
  EXPECT_DOUBLE_EQ((FrameRate{24000, 1001}.DurationMs(24)), 1001.0);
}

TEST(FrameRateOfPeriodNs, FindsTheRateAPeriodWasWrittenFrom) {
  const FrameRate rates[] = {{30, 1},       {25, 1},       {1, 1},        {1000, 1},
                             {24000, 1001}, {30000, 1001}, {60000, 1001}, {120000, 1001},
                             {2997, 100},   {2997, 125},   {25, 2},       {1, 2},
                             {7, 3},        {1, 7},        {1, 999999999}};
  for (const FrameRate& rate : rates) {
    SCOPED_TRACE(FrameRateText(rate));
    EXPECT_EQ(FrameRateOfPeriodNs(rate.PeriodNs()), rate);
  }
}

// The parser reduces the fractions, as in 7000/1001 to 1000/143, so they can be compared with what
// the search returns. The hundredths stop at 64000, which is 640 frames per second; integers are
// found up to the full limit.
TEST(FrameRateOfPeriodNs, FindsEveryIntegerNtscAndTwoPlaceRateUpTo640) {
  std::vector<FrameRate> rates;
  for (int64_t n = 1; n <= kMaxFramesPerSecond; ++n) rates.push_back({n, 1});
  for (int64_t n = 1; n <= 640; ++n)
    rates.push_back(*ParseFrameRate(std::to_string(n * 1000) + "/1001"));
  for (int64_t n = 1; n <= 64000; ++n) rates.push_back(*ParseFrameRate(std::to_string(n) + "/100"));
  int64_t missed = 0;
  for (const FrameRate& rate : rates) {
    if (FrameRateOfPeriodNs(rate.PeriodNs()) != rate) {
      ADD_FAILURE() << FrameRateText(rate);
      // Ten reports are enough to show a pattern without flooding the log.
      if (++missed == 10) break;
    }
  }
}

TEST(FrameRateOfPeriodNs, NoRateForPeriodsBelowAMillisecond) {
  EXPECT_EQ(FrameRateOfPeriodNs(0), std::nullopt);
  EXPECT_EQ(FrameRateOfPeriodNs(999'999), std::nullopt);
  EXPECT_EQ(FrameRateOfPeriodNs(1'000'000), (FrameRate{1000, 1}));
}

TEST(FrameRateText, IntegersAloneFractionsWithTheirDenominator) {
  EXPECT_EQ(FrameRateText({30, 1}), "30");
  EXPECT_EQ(FrameRateText({30000, 1001}), "30000/1001");
}

TEST(FrameRateSetting, UnsetOrEmptyKeepsTheRecordersTimes) {
  // The cast gives both list elements the same type, without which the loop's list could not be
  // deduced.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    platform::Result<std::optional<FrameRate>> setting = FrameRateSetting(value);
    ASSERT_TRUE(setting.ok());
    EXPECT_FALSE(setting->has_value());
  }
}

TEST(FrameRateSetting, TheErrorNamesTheVariableAndTheValue) {
  platform::Result<std::optional<FrameRate>> setting = FrameRateSetting("fast");
  ASSERT_FALSE(setting.ok());
  EXPECT_EQ(setting.error().Text(),
            "OVK_FRAME_RATE=\"fast\": not a number, a decimal or a fraction");
  setting = FrameRateSetting("25");
  ASSERT_TRUE(setting.ok());
  // The first star opens the result, the second the optional inside it.
  EXPECT_EQ(**setting, (FrameRate{25, 1}));
}

}  // namespace
}  // namespace tavrel::encoder::media
