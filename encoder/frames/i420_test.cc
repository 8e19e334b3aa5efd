#include "encoder/frames/i420.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// An RGB PNG as ffmpeg writes it (IHDR, then the other chunks) with a tRNS chunk added that
// makes the colour of the first pixel transparent.
std::string withTRNS(const std::string& png) {
  platform::Result<Image> image = DecodePNG(png);
  EXPECT_TRUE(image.ok());
  std::string colour;
  for (int c = 0; c < 3; ++c) colour += std::string(1, '\0') + char(image->pixels[c]);
  constexpr size_t kAfterIHDR = 8 + 25;
  return png.substr(0, kAfterIHDR) + testsupport::PNGChunk("tRNS", colour) + png.substr(kAfterIHDR);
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
      {"rgba over black", "," + kAlpha, "rgba", ""},
      {"rgb with tRNS", "", "rgb24", ""},
      {"palette with tRNS",
       "," + kAlpha +
           ",split[a][b];[a]palettegen=reserve_transparent=1[p];"
           "[b][p]paletteuse=alpha_threshold=128",
       "pal8", ""},
      {"grey", "", "gray", ""},
      {"grey with alpha", "," + kAlpha, "ya8", ""},
      {"1-bit grey", "", "monob", ""},
      {"rgb 16-bit", "," + kDeep, "rgb48be", ""},
      {"rgba 16-bit", "," + kAlpha + "," + kDeep, "rgba64be", ""},
      {"grey 16-bit", "," + kDeep, "gray16be", ""},
      {"interlaced rgb", "", "rgb24", "-flags +ildct"},
      {"interlaced rgba", "," + kAlpha, "rgba", "-flags +ildct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string png = makePNG(c.filters, c.pixFmt, c.options);
    if (c.name == "rgb with tRNS") png = withTRNS(png);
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
    // Each side rounds in its own places: ffmpeg composites and reduces 16-bit samples in 8
    // bits by truncation and converts with its own fixed point; here 16-bit samples are rounded,
    // then composited with rounding. That is up to one level in a pixel's colour and one in the
    // conversion; the chroma mean spreads the first over four pixels.
    EXPECT_LE(dy, 2);
    EXPECT_LE(du, 2);
    EXPECT_LE(dv, 2);
  }
}

// BT.709 limited range as the standard writes it, in floating point, of a pixel composited over
// black into 8 bits.
struct Expected {
  int y, u, v;
};
Expected bt709(int r8, int g8, int b8, int a8) {
  const auto over = [a8](int c) { return std::round(c * a8 / 255.0) / 255; };
  const double r = over(r8), g = over(g8), b = over(b8);
  const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {int(std::lround(16 + 219 * luma)), int(std::lround(128 + 224 * (b - luma) / 1.8556)),
          int(std::lround(128 + 224 * (r - luma) / 1.5748))};
}

// Every sample of every plane of a frame made from pixels of one colour, at sizes odd and even.
TEST(ToI420Test, OneColourGivesItsValuesInEverySample) {
  const struct {
    int r, g, b, a;
  } colours[] = {{0, 0, 0, 255},       {255, 255, 255, 255}, {255, 0, 0, 255},   {0, 255, 0, 255},
                 {0, 0, 255, 255},     {128, 128, 128, 255}, {200, 50, 30, 255}, {255, 255, 255, 0},
                 {255, 255, 255, 128}, {40, 220, 90, 77}};
  const struct {
    uint32_t width, height;
  } sizes[] = {{1, 1}, {2, 2}, {3, 1}, {1, 3}, {5, 3}, {34, 7}};
  for (const auto& c : colours) {
    for (const auto& size : sizes) {
      for (int channels : {3, 4}) {
        if (channels == 3 && c.a != 255) continue;
        SCOPED_TRACE(testing::Message()
                     << c.r << "," << c.g << "," << c.b << "," << c.a << " " << size.width << "x"
                     << size.height << " channels " << channels);
        Image image{size.width, size.height, channels,
                    std::make_unique<uint8_t[]>(size_t{size.width} * size.height * channels)};
        for (size_t p = 0; p < size_t{size.width} * size.height; ++p) {
          const int values[] = {c.r, c.g, c.b, c.a};
          for (int k = 0; k < channels; ++k) image.pixels[p * channels + k] = values[k];
        }
        const I420Frame frame = ToI420(image);
        const Expected want = bt709(c.r, c.g, c.b, c.a);
        const size_t luma = size_t{size.width} * size.height;
        const size_t chroma = size_t{frame.chromaWidth()} * frame.chromaHeight();
        ASSERT_EQ(frame.chromaWidth(), (size.width + 1) / 2);
        ASSERT_EQ(frame.chromaHeight(), (size.height + 1) / 2);
        ASSERT_EQ(frame.bytes().size(), luma + 2 * chroma);
        EXPECT_EQ(std::count(frame.Y(), frame.Y() + luma, want.y), luma);
        EXPECT_EQ(std::count(frame.U(), frame.U() + chroma, want.u), chroma);
        EXPECT_EQ(std::count(frame.V(), frame.V() + chroma, want.v), chroma);
      }
    }
  }
}

// An image of one RGBA colour (RGB when channels is 3).
Image oneColour(uint32_t width, uint32_t height, int channels, const int (&rgba)[4]) {
  Image image{width, height, channels,
              std::make_unique<uint8_t[]>(size_t{width} * height * channels)};
  for (size_t p = 0; p < size_t{width} * height; ++p) {
    for (int k = 0; k < channels; ++k) image.pixels[p * channels + k] = rgba[k];
  }
  return image;
}

// Each conversion of a pixel's transparency: over a background colour (the colour and the
// background each weighted, then rounded), or kept as an alpha plane beside straight colours.
TEST(ToI420Test, TransparencyAsTheConversionSays) {
  using Alpha = Conversion::Alpha;
  const struct {
    const char* name;
    int channels;
    int rgba[4];
    Conversion conversion;
    int r, g, b;      // the colour converted
    int alpha;        // the alpha plane's samples; -1: no alpha plane
  } cases[] = {
      {"over black", 4, {200, 50, 30, 128}, {}, 100, 25, 15, -1},
      {"over white", 4, {200, 50, 30, 128}, {Alpha::kComposite, {255, 255, 255}}, 227, 152, 142,
       -1},
      {"transparent over #336699", 4, {200, 50, 30, 0}, {Alpha::kComposite, {0x33, 0x66, 0x99}},
       0x33, 0x66, 0x99, -1},
      {"opaque over white", 4, {200, 50, 30, 255}, {Alpha::kComposite, {255, 255, 255}}, 200, 50,
       30, -1},
      {"kept", 4, {200, 50, 30, 128}, {Alpha::kKeep}, 200, 50, 30, 128},
      {"kept transparent", 4, {200, 50, 30, 0}, {Alpha::kKeep}, 200, 50, 30, 0},
      {"kept of RGB", 3, {200, 50, 30, 255}, {Alpha::kKeep}, 200, 50, 30, 255},
      {"if transparent, half", 4, {200, 50, 30, 1}, {Alpha::kIfTransparent}, 200, 50, 30, 1},
      {"if transparent, opaque", 4, {200, 50, 30, 255}, {Alpha::kIfTransparent}, 200, 50, 30, -1},
      {"if transparent, RGB", 3, {200, 50, 30, 255}, {Alpha::kIfTransparent}, 200, 50, 30, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image = oneColour(5, 3, c.channels, c.rgba);
    const I420Frame frame = ToI420(image, c.conversion);
    const Expected want = bt709(c.r, c.g, c.b, 255);
    const size_t luma = 5 * 3, chroma = 3 * 2;
    ASSERT_EQ(frame.hasAlpha(), c.alpha >= 0);
    ASSERT_EQ(frame.bytes().size(), luma * (c.alpha >= 0 ? 2 : 1) + 2 * chroma);
    EXPECT_EQ(std::count(frame.Y(), frame.Y() + luma, want.y), luma);
    EXPECT_EQ(std::count(frame.U(), frame.U() + chroma, want.u), chroma);
    EXPECT_EQ(std::count(frame.V(), frame.V() + chroma, want.v), chroma);
    if (c.alpha >= 0) EXPECT_EQ(std::count(frame.A(), frame.A() + luma, c.alpha), luma);
  }
}

TEST(TransparentTest, AnyAlphaBelowFull) {
  Image opaque = oneColour(7, 5, 4, {1, 2, 3, 255});
  EXPECT_FALSE(Transparent(opaque));
  opaque.pixels[4 * 34 + 3] = 254;  // the last pixel
  EXPECT_TRUE(Transparent(opaque));
  EXPECT_FALSE(Transparent(oneColour(7, 5, 3, {1, 2, 3, 255})));
}

// The alpha plane is scaled as the others are, and an opaque one added is 255 everywhere.
TEST(ScaleI420Test, ScalesTheAlphaPlane) {
  Image image = oneColour(8, 4, 4, {10, 20, 30, 255});
  for (int p = 0; p < 32; ++p) image.pixels[4 * p + 3] = (p % 8) < 4 ? 0 : 200;
  const I420Frame half = ScaleI420(ToI420(image, {Conversion::Alpha::kKeep}), 4, 2);
  ASSERT_TRUE(half.hasAlpha());
  EXPECT_EQ(std::string(half.A(), half.A() + 8),
            std::string("\x00\x00\xc8\xc8\x00\x00\xc8\xc8", 8));
  I420Frame opaque = ToI420(oneColour(3, 3, 3, {1, 2, 3, 255}));
  const std::string colour = opaque.bytes();
  opaque.AddOpaqueAlpha();
  EXPECT_EQ(opaque.bytes(), colour + std::string(9, '\xff'));
}

// A frame of the pattern's Y, U and V at w x h, samples (x * 7 + y * 13 + plane) mod 256.
I420Frame patternFrame(uint32_t w, uint32_t h) {
  I420Frame frame(w, h);
  uint8_t* planes[] = {frame.Y(), frame.U(), frame.V()};
  for (int plane = 0; plane < 3; ++plane) {
    const uint32_t pw = plane == 0 ? w : frame.chromaWidth();
    const uint32_t ph = plane == 0 ? h : frame.chromaHeight();
    for (uint32_t y = 0; y < ph; ++y) {
      for (uint32_t x = 0; x < pw; ++x) planes[plane][y * pw + x] = uint8_t(x * 7 + y * 13 + plane);
    }
  }
  return frame;
}

TEST(ScaleI420Test, SameSizeKeepsTheFrame) {
  const I420Frame frame = patternFrame(6, 4);
  EXPECT_EQ(ScaleI420(frame, 6, 4).bytes(), frame.bytes());
}

// Halving averages each 2x2 block of every plane, rounded.
TEST(ScaleI420Test, HalvingAveragesBlocks) {
  const I420Frame frame = patternFrame(8, 4);
  const I420Frame half = ScaleI420(frame, 4, 2);
  ASSERT_EQ(half.bytes().size(), 4 * 2 + 2 * 2 * 1);
  const struct {
    const uint8_t *in, *out;
    uint32_t w, h;
  } planes[] = {
      {frame.Y(), half.Y(), 4, 2}, {frame.U(), half.U(), 2, 1}, {frame.V(), half.V(), 2, 1}};
  for (const auto& p : planes) {
    for (uint32_t y = 0; y < p.h; ++y) {
      for (uint32_t x = 0; x < p.w; ++x) {
        SCOPED_TRACE(testing::Message() << x << "," << y);
        const uint8_t* block = p.in + 2 * y * (2 * p.w) + 2 * x;
        const int sum = block[0] + block[1] + block[2 * p.w] + block[2 * p.w + 1];
        EXPECT_EQ(p.out[y * p.w + x], (sum + 2) / 4);
      }
    }
  }
}

TEST_F(I420Test, DecodeI420ScalesToTheSizeAsked) {
  const std::string png = makePNG("", "rgb24");
  platform::Result<I420Frame> own = DecodeI420(png);
  ASSERT_TRUE(own.ok()) << own.error().Text();
  for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{kWidth, kHeight}, {32, 18}, {131, 85}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    platform::Result<I420Frame> scaled = DecodeI420(png, w, h);
    ASSERT_TRUE(scaled.ok()) << scaled.error().Text();
    EXPECT_EQ(scaled->width(), w);
    EXPECT_EQ(scaled->height(), h);
    EXPECT_EQ(scaled->bytes(), ScaleI420(*own, w, h).bytes());
  }
  EXPECT_EQ(DecodeI420("not a png", 32, 18).error().Text().substr(0, 5), "png: ");
}

// Frames decoded on many threads at once come out as they do one at a time.
TEST_F(I420Test, DecodesOnManyThreadsAtOnce) {
  const std::vector<std::string> pngs = {makePNG("", "rgb24"), makePNG("," + kAlpha, "rgba"),
                                         makePNG("", "pal8"),
                                         makePNG("", "rgb24", "-flags +ildct")};
  std::vector<std::string> want;
  for (const std::string& png : pngs) want.push_back(DecodeI420(png, 40, 30)->bytes());
  constexpr int kThreads = 8, kRounds = 20;
  std::vector<int> mismatches(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          const size_t k = (t + i) % pngs.size();
          platform::Result<I420Frame> got = DecodeI420(pngs[k], 40, 30);
          if (!got.ok() || got->bytes() != want[k]) ++mismatches[t];
        }
      });
    }
  }
  EXPECT_EQ(std::accumulate(mismatches.begin(), mismatches.end(), 0), 0);
}

}  // namespace
}  // namespace tavrel::encoder::frames
