/*
 * Checks ParseFrameRange against a table of accepted and refused texts, and FrameRangeText by
 * turning each accepted range back into its text.
 */
#include "encoder/media/frame_range.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace tavrel::encoder::media {
namespace {

TEST(FrameRangeTest, ParsesFirstAndCount) {
  // The limits are tried from both sides: 10^12 passes for both numbers and 10^12 + 1 fails, while
  // 0 is a valid first frame but not a valid count.
  const struct {
    std::string text;
    std::optional<FrameRange> want;
  } cases[] = {
      {"0:1", FrameRange{0, 1}},
      {"300:300", FrameRange{300, 300}},
      {"1000000000000:1000000000000", FrameRange{1'000'000'000'000, 1'000'000'000'000}},
      {"0:0", std::nullopt},
      {"-1:5", std::nullopt},
      {"+1:5", std::nullopt},
      {"1:-5", std::nullopt},
      {"1000000000001:1", std::nullopt},
      {"10", std::nullopt},
      {":10", std::nullopt},
      {"10:", std::nullopt},
      {"1:2:3", std::nullopt},
      {"1.5:2", std::nullopt},
      {" 1:2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    platform::Result<FrameRange> got = ParseFrameRange(c.text);
    ASSERT_EQ(got.ok(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
      // An accepted case must be spelled just as FrameRangeText prints it.
      EXPECT_EQ(FrameRangeText(*got), c.text);
    } else {
      // One message serves every refusal, whichever half was wrong.
      EXPECT_EQ(got.error().Text(),
                "not FIRST:COUNT (a first frame from 0 and a number of frames from 1, up to "
                "1000000000000)");
    }
  }
}

}  // namespace
}  // namespace tavrel::encoder::media
