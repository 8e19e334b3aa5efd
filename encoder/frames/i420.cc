#include "encoder/frames/i420.h"

#include <libyuv/scale.h>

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
  RGB operator+(RGB o) const { return {r + o.r, g + o.g, b + o.b}; }
};

// c * a / 255, rounded, exact for every c and a of 8 bits.
inline int32_t premultiply(int32_t c, int32_t a) {
  const int32_t t = c * a + 128;
  return (t + (t >> 8)) >> 8;
}

// The pixel at p, over black when it has alpha (kChannels 4).
template <int kChannels>
inline RGB pixel(const uint8_t* p) {
  if constexpr (kChannels == 4) {
    return {premultiply(p[0], p[3]), premultiply(p[1], p[3]), premultiply(p[2], p[3])};
  } else {
    return {p[0], p[1], p[2]};
  }
}

inline uint8_t luma(RGB p) {
  return static_cast<uint8_t>((kYR * p.r + kYG * p.g + kYB * p.b + kYOffset) >> kFractionBits);
}
inline uint8_t chromaU(RGB sum4) {
  return static_cast<uint8_t>((kUR * sum4.r + kUG * sum4.g + kUB * sum4.b + kCOffset) >> kCShift);
}
inline uint8_t chromaV(RGB sum4) {
  return static_cast<uint8_t>((kVR * sum4.r + kVG * sum4.g + kVB * sum4.b + kCOffset) >> kCShift);
}

// One pair of pixel rows into two rows of Y and one of U and V. In an odd last column the
// chroma sample covers that column twice.
template <int kChannels>
inline void convertRows(const uint8_t* __restrict in0, const uint8_t* __restrict in1, size_t width,
                        uint8_t* __restrict y0, uint8_t* __restrict y1, uint8_t* __restrict u,
                        uint8_t* __restrict v) {
  constexpr int C = kChannels;
  const size_t pairs = width / 2;
  for (size_t i = 0; i < pairs; ++i) {
    const RGB a = pixel<C>(in0 + 2 * C * i), b = pixel<C>(in0 + 2 * C * i + C);
    const RGB c = pixel<C>(in1 + 2 * C * i), d = pixel<C>(in1 + 2 * C * i + C);
    y0[2 * i] = luma(a);
    y0[2 * i + 1] = luma(b);
    y1[2 * i] = luma(c);
    y1[2 * i + 1] = luma(d);
    const RGB sum = a + b + c + d;
    u[i] = chromaU(sum);
    v[i] = chromaV(sum);
  }
  if (width % 2 != 0) {
    const RGB a = pixel<C>(in0 + C * (width - 1)), c = pixel<C>(in1 + C * (width - 1));
    y0[width - 1] = luma(a);
    y1[width - 1] = luma(c);
    const RGB sum = a + a + c + c;
    u[pairs] = chromaU(sum);
    v[pairs] = chromaV(sum);
  }
}

// The row pairs of one image; built once per instruction set where the machine has a wider
// one, which the loops above use.
__attribute__((target_clones("default", "arch=x86-64-v3"))) void convertImage(
    const uint8_t* pixels, size_t stride, int channels, uint32_t height, I420Frame& frame) {
  const size_t width = frame.width(), cw = frame.chromaWidth();
  std::vector<uint8_t> spareRow(height % 2 != 0 ? width : 0);  // the Y row below an odd end
  for (uint32_t row = 0; row < height; row += 2) {
    const uint8_t* in0 = pixels + row * stride;
    const bool pair = row + 1 < height;
    const uint8_t* in1 = pair ? in0 + stride : in0;
    uint8_t* y0 = frame.Y() + row * width;
    uint8_t* y1 = pair ? y0 + width : spareRow.data();
    uint8_t* u = frame.U() + row / 2 * cw;
    uint8_t* v = frame.V() + row / 2 * cw;
    if (channels == 4) {
      convertRows<4>(in0, in1, width, y0, y1, u, v);
    } else {
      convertRows<3>(in0, in1, width, y0, y1, u, v);
    }
  }
}

}  // namespace

I420Frame::I420Frame(uint32_t width, uint32_t height) : width_(width), height_(height) {
  bytes_.resize(lumaSize() + 2 * chromaSize());
}

I420Frame ToI420(const Image& image) {
  I420Frame frame(image.width, image.height);
  convertImage(image.pixels.get(), image.stride(), image.channels, image.height, frame);
  return frame;
}

I420Frame ScaleI420(I420Frame frame, uint32_t width, uint32_t height) {
  if (frame.width() == width && frame.height() == height) return frame;
  I420Frame out(width, height);
  libyuv::I420Scale(frame.Y(), frame.width(), frame.U(), frame.chromaWidth(), frame.V(),
                    frame.chromaWidth(), frame.width(), frame.height(), out.Y(), out.width(),
                    out.U(), out.chromaWidth(), out.V(), out.chromaWidth(), out.width(),
                    out.height(), libyuv::kFilterBox);
  return out;
}

platform::Result<I420Frame> DecodeI420(std::string_view png, uint32_t width, uint32_t height) {
  platform::Result<Image> image = DecodePNG(png);
  if (!image.ok()) return image.error();
  I420Frame frame = ToI420(*image);
  if (width == 0 && height == 0) return frame;
  return ScaleI420(std::move(frame), width, height);
}

}  // namespace tavrel::encoder::frames
