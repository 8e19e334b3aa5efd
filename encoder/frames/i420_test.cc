#include "encoder/frames/i420.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "platform/text/format.h"
#include "tests/support/media.h"
#include "tests/support/temp_dir_test.h"

namespace tavrel::encoder::frames {
namespace {

using platform::Sprintf;

// Odd in both directions, so that the last chroma column and row cover one pixel column and row.
constexpr int kWidth = 67;
constexpr int kHeight = 43;

// ffmpeg's moving test pattern in RGBA: sharp edges, gradients, text.
const std::string kPattern = Sprintf("testsrc2=s=%dx%d:d=0.04,format=rgba,crop=%d:%d", kWidth + 1,
                                     kHeight + 1, kWidth, kHeight);
// An alpha channel from fully transparent at the top left to opaque at the bottom right.
const std::string kAlpha =
    "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='clip(384*(X+Y)/(W+H)-64,0,255)'";
// Samples of 16 bits whose low byte is not a copy of the high one.
const std::string kDeep = "format=rgba64le,lutrgb=r=val*0.93:g=val*0.97:b=val*0.9:a=val*0.99";

// One PNG made by ffmpeg from the pattern through the filters given, as pixel format pixFmt.
std::string makePNG(const std::string& filters, const std::string& pixFmt,
                    const std::string& options = "") {
  return testsupport::CommandOutput(Sprintf(
      "ffmpeg -v error -f lavfi -i \"%s%s\" -frames:v 1 %s -pix_fmt %s -c:v png -f image2pipe -",
      kPattern, filters, options, pixFmt));
}

// ffmpeg's I420 of the PNG file at path, one pixel wider and higher than the image: composited
// over black in RGB, the last column and row repeated, converted to BT.709 limited range with
// chroma as the mean of 2x2 pixels (the area filter). At an odd size ffmpeg's own chroma planes
// would be the image's stretched onto half its size rounded up, each sample a little off the
// pixels it covers; the repeated edge makes it sample the pixels as the converter does.
std::string ffmpegI420(const std::string& path) {
  return testsupport::CommandOutput(
      Sprintf("ffmpeg -v error -i '%s' -f lavfi -i color=black:s=%dx%d -filter_complex "
              "\"[1][0]overlay=format=rgb,fillborders=right=1:bottom=1:mode=smear,"
              "scale=out_color_matrix=bt709:out_range=tv:flags=area,format=yuv420p\" "
              "-frames:v 1 -f rawvideo -",
              path, kWidth + 1, kHeight + 1));
}

// The largest difference between the plane a of width x height and the same pixels of b, whose
// rows are bStride long.
int maxDifference(const uint8_t* a, const uint8_t* b, size_t bStride, size_t width, size_t height) {
  int most = 0;
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x)
      most = std::max(most, std::abs(a[y * width + x] - b[y * bStride + x]));
  }
  return most;
}

class I420Test : public testsupport::TempDirTest {};

TEST_F(I420Test, MatchesFFmpegForEveryKindOfPNG) {
  struct Case {
    std::string name, filters, pixFmt, options;
  };
  const Case cases[] = {
      {"rgb", "", "rgb24", ""},
      {"rgba over black", "," + kAlpha, "rgba"},
      {"palette with tRNS",
       "," + kAlpha +
           ",split[a][b];[a]palettegen=reserve_transparent=1[p];"
           "[b][p]paletteuse=alpha_threshold=128",
       "pal8"},
      {"grey", "", "gray"},
      {"grey with alpha", "," + kAlpha, "ya8"},
      {"1-bit grey", "", "monob"},
      {"rgb 16-bit", "," + kDeep, "rgb48be"},
      {"rgba 16-bit", "," + kAlpha + "," + kDeep, "rgba64be"},
      {"grey 16-bit", "," + kDeep, "gray16be"},
      {"interlaced rgb", "", "rgb24", "-flags +ildct"},
      {"interlaced rgba", "," + kAlpha, "rgba", "-flags +ildct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string png = makePNG(c.filters, c.pixFmt, c.options);
    ASSERT_FALSE(png.empty());
    testsupport::WriteFile(Path("in.png"), png);
    const std::string want = ffmpegI420(Path("in.png"));
    platform::Result<I420Frame> got = DecodeI420(png);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(got->width(), kWidth);
    ASSERT_EQ(got->height(), kHeight);
    const size_t cw = got->chromaWidth(), ch = got->chromaHeight();
    const size_t luma = (kWidth + 1) * (kHeight + 1);
    ASSERT_EQ(want.size(), luma + 2 * cw * ch);
    const auto* w = reinterpret_cast<const uint8_t*>(want.data());
    const int dy = maxDifference(got->Y(), w, kWidth + 1, kWidth, kHeight);
    const int du = maxDifference(got->U(), w + luma, cw, cw, ch);
    const int dv = maxDifference(got->V(), w + luma + cw * ch, cw, cw, ch);
    std::printf("%-20s largest difference Y %d U %d V %d\n", c.name.c_str(), dy, du, dv);
    EXPECT_LE(dy, 2);
    EXPECT_LE(du, 3);
    EXPECT_LE(dv, 3);
  }
}

}  // namespace
}  // namespace tavrel::encoder::frames
