#include "encoder/frames/i420.h"

#include <libyuv/scale.h>

#include <cstring>
#include <utility>
#include <vector>

namespace tavrel::encoder::frames {
namespace {

// BT.709 limited range in fixed point: Y = 16 + 219/255 (Kr R + Kg G + Kb B), and U and V are
// 128 plus 224/255 of (B - Y') / (2 (1 - Kb)) and (R - Y') / (2 (1 - Kr)), with Y' the unscaled
// luma. Coefficients carry 16 fraction bits; chroma is computed from the sum of four pixels,
// whose two extra bits come off in its shift.
constexpr double kKr = 0.2126;
constexpr double kKb = 0.0722;
constexpr double kKg = 1 - kKr - kKb;
constexpr int kFractionBits = 16;

constexpr int32_t fixed(double c) {
  const double scaled = c * (1 << kFractionBits);
  return static_cast<int32_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
}

constexpr double kYScale = 219.0 / 255;
constexpr double kCScale = 224.0 / 255;
constexpr int32_t kYR = fixed(kYScale * kKr);
constexpr int32_t kYG = fixed(kYScale * kKg);
constexpr int32_t kYB = fixed(kYScale * kKb);
// The green coefficient of each chroma row is minus the sum of the others, so that every grey
// lands exactly on 128.
constexpr int32_t kUR = fixed(-kCScale * kKr / (2 * (1 - kKb)));
constexpr int32_t kUB = fixed(kCScale / 2);
constexpr int32_t kUG = -kUR - kUB;
constexpr int32_t kVR = fixed(kCScale / 2);
constexpr int32_t kVB = fixed(-kCScale * kKb / (2 * (1 - kKr)));
constexpr int32_t kVG = -kVR - kVB;
// Offsets with half a unit for rounding.
constexpr int32_t kYOffset = (16 << kFractionBits) + (1 << (kFractionBits - 1));
constexpr int kCShift = kFractionBits + 2;
constexpr int32_t kCOffset = (128 << kCShift) + (1 << (kCShift - 1));

struct RGB {
  int32_t r, g, b;
};

// c * a / 255, rounded, exact for every c and a of 8 bits.
inline int32_t premultiply(int32_t c, int32_t a) {
  const int32_t t = c * a + 128;
  return (t + (t >> 8)) >> 8;
}

// The pixel at p: with alpha (kChannels 4), over background, or straight when kStraight.
template <int kChannels, bool kStraight>
inline RGB pixel(const uint8_t* p, const RGB& background) {
  if constexpr (kChannels == 4 && !kStraight) {
    const int32_t a = p[3], rest = 255 - p[3];
    return {premultiply(p[0], a) + premultiply(background.r, rest),
            premultiply(p[1], a) + premultiply(background.g, rest),
            premultiply(p[2], a) + premultiply(background.b, rest)};
  } else {
    return {p[0], p[1], p[2]};
  }
}

// One row of pixels as three planes, padded to an even width with a copy of the last column, so
// that a chroma sample there covers that column twice.
struct Planes {
  explicit Planes(size_t width) : width(width), samples(3 * (width + 1)) {}
  uint16_t* r() { return samples.data(); }
  uint16_t* g() { return r() + width + 1; }
  uint16_t* b() { return g() + width + 1; }

  size_t width;
  std::vector<uint16_t> samples;
};

// The loops below are written for the vectoriser: one simple pass each, no aliasing.
template <int kChannels, bool kStraight>
[[gnu::always_inline]] inline void split(const uint8_t* __restrict in, size_t width,
                                         const RGB& background, uint16_t* __restrict r,
                                         uint16_t* __restrict g, uint16_t* __restrict b) {
  for (size_t x = 0; x < width; ++x) {
    const RGB p = pixel<kChannels, kStraight>(in + kChannels * x, background);
    r[x] = p.r;
    g[x] = p.g;
    b[x] = p.b;
  }
  r[width] = r[width - 1];
  g[width] = g[width - 1];
  b[width] = b[width - 1];
}

[[gnu::always_inline]] inline void lumaRow(const uint16_t* __restrict r,
                                           const uint16_t* __restrict g,
                                           const uint16_t* __restrict b, size_t width,
                                           uint8_t* __restrict y) {
  for (size_t x = 0; x < width; ++x) {
    y[x] = static_cast<uint8_t>((kYR * r[x] + kYG * g[x] + kYB * b[x] + kYOffset) >> kFractionBits);
  }
}

// A row of U and V from the sums of 2x2 pixels of two rows of planes.
[[gnu::always_inline]] inline void chromaRow(
    const uint16_t* __restrict r0, const uint16_t* __restrict g0, const uint16_t* __restrict b0,
    const uint16_t* __restrict r1, const uint16_t* __restrict g1, const uint16_t* __restrict b1,
    size_t cw, uint8_t* __restrict u, uint8_t* __restrict v) {
  for (size_t i = 0; i < cw; ++i) {
    const int32_t r = r0[2 * i] + r0[2 * i + 1] + r1[2 * i] + r1[2 * i + 1];
    const int32_t g = g0[2 * i] + g0[2 * i + 1] + g1[2 * i] + g1[2 * i + 1];
    const int32_t b = b0[2 * i] + b0[2 * i + 1] + b1[2 * i] + b1[2 * i + 1];
    u[i] = static_cast<uint8_t>((kUR * r + kUG * g + kUB * b + kCOffset) >> kCShift);
    v[i] = static_cast<uint8_t>((kVR * r + kVG * g + kVB * b + kCOffset) >> kCShift);
  }
}

// The alpha samples of a row of RGBA pixels.
[[gnu::always_inline]] inline void alphaRow(const uint8_t* __restrict in, size_t width,
                                            uint8_t* __restrict a) {
  for (size_t x = 0; x < width; ++x) a[x] = in[4 * x + 3];
}

template <int kChannels, bool kStraight>
[[gnu::always_inline]] inline void convertPixels(const uint8_t* pixels, size_t stride,
                                                 uint32_t height, const RGB& background,
                                                 I420Frame& frame) {
  const size_t width = frame.width(), cw = frame.chromaWidth();
  Planes top(width), bottom(width);
  for (uint32_t row = 0; row < height; row += 2) {
    const uint8_t* in = pixels + row * stride;
    uint8_t* y = frame.Y() + row * width;
    split<kChannels, kStraight>(in, width, background, top.r(), top.g(), top.b());
    lumaRow(top.r(), top.g(), top.b(), width, y);
    if constexpr (kStraight) alphaRow(in, width, frame.A() + row * width);
    Planes& below = row + 1 < height ? bottom : top;  // an odd last row counts twice
    if (row + 1 < height) {
      split<kChannels, kStraight>(in + stride, width, background, bottom.r(), bottom.g(),
                                  bottom.b());
      lumaRow(bottom.r(), bottom.g(), bottom.b(), width, y + width);
      if constexpr (kStraight) alphaRow(in + stride, width, frame.A() + (row + 1) * width);
    }
    const size_t at = row / 2 * cw;
    chromaRow(top.r(), top.g(), top.b(), below.r(), below.g(), below.b(), cw, frame.U() + at,
              frame.V() + at);
  }
}

// Built once per instruction set where the machine has a wider one, which the loops above use.
// With an alpha plane in frame, an RGBA image's colours stay straight and its alpha fills the
// plane; an RGB image's frame gets an opaque one.
__attribute__((target_clones("default", "arch=x86-64-v3"))) void convertImage(const Image& image,
                                                                              RGB background,
                                                                              I420Frame& frame) {
  const uint8_t* pixels = image.pixels.get();
  if (image.channels == 4 && frame.hasAlpha()) {
    convertPixels<4, true>(pixels, image.stride(), image.height, background, frame);
  } else if (image.channels == 4) {
    convertPixels<4, false>(pixels, image.stride(), image.height, background, frame);
  } else {
    convertPixels<3, false>(pixels, image.stride(), image.height, background, frame);
  }
}

// Whether conversion gives image's frame an alpha plane.
bool keepsAlpha(const Image& image, const Conversion& conversion) {
  switch (conversion.alpha) {
    case Conversion::Alpha::kKeep:
      return true;
    case Conversion::Alpha::kIfTransparent:
      return Transparent(image);
    default:
      return false;
  }
}

}  // namespace

I420Frame::I420Frame(uint32_t width, uint32_t height, bool alpha)
    : width_(width), height_(height), alpha_(alpha) {
  bytes_.resize(lumaSize() * (alpha ? 2 : 1) + 2 * chromaSize());
}

void I420Frame::AddOpaqueAlpha() {
  if (alpha_) return;
  alpha_ = true;
  bytes_.resize(bytes_.size() + lumaSize(), static_cast<char>(255));
}

bool Transparent(const Image& image) {
  if (image.channels != 4) return false;
  const size_t pixels = size_t{image.width} * image.height;
  const uint8_t* p = image.pixels.get();
  // Alpha values ANDed together a row at a time, so that the loop stays simple to vectorise.
  for (size_t at = 0; at < pixels; at += image.width) {
    uint8_t all = 255;
    for (size_t x = at; x < at + image.width; ++x) all &= p[4 * x + 3];
    if (all != 255) return true;
  }
  return false;
}

I420Frame ToI420(const Image& image, const Conversion& conversion) {
  I420Frame frame(image.width, image.height, keepsAlpha(image, conversion));
  const RGBColour& bg = conversion.background;
  convertImage(image, RGB{bg.r, bg.g, bg.b}, frame);
  if (frame.hasAlpha() && image.channels != 4) {
    std::memset(frame.A(), 255, size_t{frame.width()} * frame.height());
  }
  return frame;
}

I420Frame ScaleI420(I420Frame frame, uint32_t width, uint32_t height) {
  if (frame.width() == width && frame.height() == height) return frame;
  I420Frame out(width, height, frame.hasAlpha());
  libyuv::I420Scale(frame.Y(), frame.width(), frame.U(), frame.chromaWidth(), frame.V(),
                    frame.chromaWidth(), frame.width(), frame.height(), out.Y(), out.width(),
                    out.U(), out.chromaWidth(), out.V(), out.chromaWidth(), out.width(),
                    out.height(), libyuv::kFilterBox);
  if (frame.hasAlpha()) {
    libyuv::ScalePlane(frame.A(), frame.width(), frame.width(), frame.height(), out.A(),
                       out.width(), out.width(), out.height(), libyuv::kFilterBox);
  }
  return out;
}

platform::Result<I420Frame> DecodeI420(std::string_view png, uint32_t width, uint32_t height,
                                       const Conversion& conversion) {
  platform::Result<Image> image = DecodePNG(png);
  if (!image.ok()) return image.error();
  I420Frame frame = ToI420(*image, conversion);
  if (width == 0 && height == 0) return frame;
  return ScaleI420(std::move(frame), width, height);
}

}  // namespace tavrel::encoder::frames
