/*
 * Checks which level CodecStrings picks from its tables, and the order of the strings it offers.
 * The first test looks at the preferred string only; the second at the whole H.264 list.
 */
#include "encoder/webcodecs/codec_string.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrel::encoder::webcodecs {
namespace {

using engine::Codec;
using ::testing::ElementsAre;

// At 1920x1080, H.264 counts 120 x 68 = 8160 macroblocks: 244800 a second at 30 fps fit level 40
// (hex 28), 489600 at 60 fps need 42 (2A).
TEST(CodecStringTest, TheLowestLevelThatTheSizeAndRateFit) {
  const struct {
    Codec codec;
    int64_t width, height;
    media::FrameRate rate;
    std::string want;  // the first string
  } cases[] = {
      {Codec::kVP8, 1920, 1080, {60, 1}, "vp8"},
      {Codec::kVP9, 160, 90, {30, 1}, "vp09.00.10.08"},
      {Codec::kVP9, 640, 360, {30, 1}, "vp09.00.21.08"},
      {Codec::kVP9, 1280, 720, {30, 1}, "vp09.00.31.08"},
      {Codec::kVP9, 1920, 1080, {30, 1}, "vp09.00.40.08"},
      {Codec::kVP9, 1920, 1080, {60, 1}, "vp09.00.41.08"},
      {Codec::kVP9, 3840, 2160, {30, 1}, "vp09.00.50.08"},
      {Codec::kVP9, 100000, 2, {1, 1}, "vp09.00.62.08"},  // past every level
      {Codec::kVP9, 99999999999999, 999999999999, {30, 1}, "vp09.00.62.08"},  // no overflow
      {Codec::kH264, 99999999999999, 999999999999, {30, 1}, "avc1.64003E"},
      {Codec::kAV1, 640, 360, {30, 1}, "av01.0.01M.08"},
      {Codec::kAV1, 1280, 720, {30, 1}, "av01.0.05M.08"},
      {Codec::kAV1, 1920, 1080, {30, 1}, "av01.0.08M.08"},
      {Codec::kAV1, 1920, 1080, {60, 1}, "av01.0.09M.08"},
      {Codec::kAV1, 3000, 100, {30, 1}, "av01.0.04M.08"},  // a long side
      {Codec::kH264, 176, 144, {15, 1}, "avc1.64000A"},
      {Codec::kH264, 640, 360, {30, 1}, "avc1.64001E"},
      {Codec::kH264, 1280, 720, {30, 1}, "avc1.64001F"},
      {Codec::kH264, 1920, 1080, {30, 1}, "avc1.640028"},
      {Codec::kH264, 1920, 1080, {60, 1}, "avc1.64002A"},
      {Codec::kH264, 1920, 1088, {30000, 1001}, "avc1.640028"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    std::vector<std::string> strings = CodecStrings(c.codec, c.width, c.height, c.rate);
    // Ends the test here on an empty list, before strings[0] would read past its end.
    ASSERT_FALSE(strings.empty());
    EXPECT_EQ(strings[0], c.want);
  }
}

// 80 x 45 = 3600 macroblocks, 108000 a second, are exactly the limits of level 31 (hex 1F), so
// limits are inclusive. The three strings differ in profile only.
TEST(CodecStringTest, H264FallsBackFromHighToMainToConstrainedBaseline) {
  EXPECT_THAT(CodecStrings(Codec::kH264, 1280, 720, {30, 1}),
              ElementsAre("avc1.64001F", "avc1.4D401F", "avc1.42E01F"));
}

}  // namespace
}  // namespace tavrel::encoder::webcodecs
