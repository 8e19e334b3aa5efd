#include "encoder/frames/decode_pool.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/text/format.h"
#include "tests/support/media.h"

namespace tavrel::encoder::frames {
namespace {

using platform::Sprintf;

// A PNG of ffmpeg's test pattern at width x height, at ms milliseconds into it.
std::string patternPNG(int width, int height, int ms) {
  return testsupport::CommandOutput(
      Sprintf("ffmpeg -v error -f lavfi -i testsrc2=s=%dx%d:d=10 -ss %dms -frames:v 1 -c:v png "
              "-f image2pipe -",
              width, height, ms));
}

TEST(DecodePoolTest, FramesComeBackInOrderAsDecodeI420MakesThem) {
  // Frames of two sizes, one not decodable, and one asked at another size; more than threads.
  struct Case {
    std::string png;
    uint32_t width = 0;
    uint32_t height = 0;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 12; ++i) cases.push_back({patternPNG(i % 3 == 0 ? 33 : 64, 24, i * 400)});
  cases[5].png.resize(cases[5].png.size() / 2);  // cut short: does not decode
  cases[7].width = 20;
  cases[7].height = 10;
  // With the default budget, and with one smaller than any frame: each then decodes alone.
  for (uint64_t budget : {kDecodeBudgetBytes, uint64_t{1}}) {
    DecodePool pool(3, budget);
    for (const Case& c : cases) pool.Decode(c.png, c.width, c.height);
    EXPECT_EQ(pool.Pending(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(Sprintf("budget %d, frame %d", budget, i));
      platform::Result<I420Frame> got = pool.Next();
      platform::Result<I420Frame> want = DecodeI420(cases[i].png, cases[i].width, cases[i].height);
      ASSERT_EQ(got.ok(), want.ok());
      if (!want.ok()) {
        EXPECT_EQ(got.error().Text(), want.error().Text());
        continue;
      }
      EXPECT_EQ(got->width(), want->width());
      EXPECT_EQ(got->height(), want->height());
      EXPECT_EQ(got->bytes(), want->bytes());
    }
    EXPECT_EQ(pool.Pending(), 0u);
  }
}

TEST(DecodePoolTest, FramesNotTakenAreDroppedAtTheEnd) {
  DecodePool pool(2);
  for (int i = 0; i < 6; ++i) pool.Decode(patternPNG(64, 48, i * 200));
  ASSERT_TRUE(pool.Next().ok());
  EXPECT_EQ(pool.Pending(), 5u);
}  // the destructor ends with four frames not taken

}  // namespace
}  // namespace tavrel::encoder::frames
