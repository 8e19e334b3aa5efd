/*
 * Checks the two settings functions by value: ParallelSetting's parsing and limits, and
 * EncodersFor's results from a table that covers both its clamps.
 */
#include "encoder/webcodecs/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::encoder::webcodecs {
namespace {

TEST(SettingsTest, Parallel) {
  EXPECT_EQ(ParallelSetting(nullptr).value(), std::nullopt);
  EXPECT_EQ(ParallelSetting("").value(), std::nullopt);
  EXPECT_EQ(ParallelSetting("3").value(), 3);
  EXPECT_EQ(ParallelSetting("16").value(), 16);
  // The values just outside 1 to 16 and texts that are not wholly digits must fail, instead of
  // being clamped or cut short: "2x" does not count as 2.
  for (const char* bad : {"0", "17", "64", "2x", "-1", "1.5"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParallelSetting(bad).ok());
  }
}

// Half the cores, from 1 to 4; VP8 fewer for large pictures, where its encoders' threads would
// outnumber the cores.
TEST(SettingsTest, EncodersFollowTheCodecTheSizeAndTheMachine) {
  using engine::Codec;
  const struct {
    Codec codec;
    int64_t width, height;
    bool alpha;
    unsigned cores;
    int want;
  } cases[] = {
      {Codec::kVP9, 1920, 1080, false, 1, 1},  {Codec::kVP9, 1920, 1080, false, 4, 2},
      {Codec::kVP9, 1920, 1080, false, 15, 4}, {Codec::kVP9, 3840, 2160, true, 64, 4},
      {Codec::kAV1, 3840, 2160, false, 15, 4}, {Codec::kH264, 640, 360, false, 15, 4},
      {Codec::kVP8, 640, 360, false, 15, 4},   {Codec::kVP8, 1280, 720, false, 15, 4},
      {Codec::kVP8, 1280, 720, true, 15, 2},   {Codec::kVP8, 1920, 1080, false, 15, 2},
      {Codec::kVP8, 1920, 1080, true, 15, 1},  {Codec::kVP8, 3840, 2160, false, 15, 1},
      {Codec::kVP8, 1920, 1080, false, 64, 4}, {Codec::kVP8, 1920, 1080, false, 4, 1},
      {Codec::kVP8, 16, 16, false, 2, 1},
  };
  // At 15 cores VP8 has 15 x 300,000 = 4,500,000 pixels to share out: 1920x1080 takes 2,073,600 of
  // them, so 2.17 becomes 2, and alpha doubles the pixels, so 1.08 becomes 1. At 3840x2160 the
  // quotient 0.54 truncates to 0 and the lower clamp makes it 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.codec) << " " << c.width << "x" << c.height
                                    << (c.alpha ? " alpha " : " ") << c.cores << " cores");
    EXPECT_EQ(EncodersFor(c.codec, c.width, c.height, c.alpha, c.cores), c.want);
  }
}

}  // namespace
}  // namespace tavrel::encoder::webcodecs
