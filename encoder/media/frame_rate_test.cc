#include "encoder/media/frame_rate.h"

#include <gtest/gtest.h>

#include <string>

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
    ASSERT_TRUE(rate.ok()) << rate.error().Text();
    EXPECT_EQ(*rate, c.want);
  }
}

TEST(ParseFrameRate, RejectsEverythingElse) {
  for (std::string text : {"",    "0",      "0.0", "0/1",  "1/0",    "-30",        "+30",   "30fps",
                           " 30", "30 ",    "3e1", "1.",   ".5",     "1..2",       "1/2/3", "/2",
                           "2/",  "30.5/2", "nan", "1001", "2001/2", "1234567890", "0x1e"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseFrameRate(text).ok());
  }
}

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

TEST(FrameRateSetting, UnsetOrEmptyKeepsTheRecordersTimes) {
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
  EXPECT_EQ(**setting, (FrameRate{25, 1}));
}

}  // namespace
}  // namespace tavrel::encoder::media
