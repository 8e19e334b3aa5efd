// Raw video frames in I420 (planar Y, then U and V at half the width and height), optionally with
// a fourth plane of alpha at full size (I420A), and the steps that make them from PNG files:
// colour conversion in BT.709 limited range, compositing over a background colour or keeping the
// alpha channel, scaling.
//
// Y spans 16-235 and U and V 16-240 (BT.709's limited range). Each U and V sample is the mean of
// the 2x2 pixels it covers; a frame of odd width or height has chroma planes of half the size
// rounded up, whose last column or row covers one column or row of pixels. Transparent pixels are
// composited over the conversion's background (black unless chosen otherwise) unless the alpha
// is kept: then the colours stay straight (not premultiplied) and the alpha plane holds the
// image's alpha as it is, 0 to 255, without range conversion. The functions keep no state between
// calls and may run on any number of threads at once; a frame is one thread's at a time.
#ifndef TAVREL_ENCODER_FRAMES_I420_H_
#define TAVREL_ENCODER_FRAMES_I420_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "encoder/frames/png_image.h"
#include "platform/error.h"

namespace tavrel::encoder::frames {

// One frame: the Y plane, the U plane and the V plane back to back, rows without padding, the
// layout a WebCodecs VideoFrame of format I420 takes by default.
class I420Frame {
 public:
  // A frame of the given size, planes not yet written; with alpha, a fourth plane of width x
  // height after V. REQUIRES: width and height above 0.
  I420Frame(uint32_t width, uint32_t height, bool alpha = false);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t chromaWidth() const { return (width_ + 1) / 2; }
  uint32_t chromaHeight() const { return (height_ + 1) / 2; }

  uint8_t* Y() { return data(); }
  uint8_t* U() { return data() + lumaSize(); }
  uint8_t* V() { return U() + chromaSize(); }
  const uint8_t* Y() const { return data(); }
  const uint8_t* U() const { return data() + lumaSize(); }
  const uint8_t* V() const { return U() + chromaSize(); }
  bool hasAlpha() const { return alpha_; }
  // The alpha plane. REQUIRES: hasAlpha().
  uint8_t* A() { return V() + chromaSize(); }
  const uint8_t* A() const { return V() + chromaSize(); }

  // Adds an alpha plane of full opacity (255 everywhere) when the frame has none.
  void AddOpaqueAlpha();

  // The three planes (four with alpha), to send as they are.
  const std::string& bytes() const& { return bytes_; }
  std::string&& bytes() && { return std::move(bytes_); }

 private:
  size_t lumaSize() const { return size_t{width_} * height_; }
  size_t chromaSize() const { return size_t{chromaWidth()} * chromaHeight(); }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(bytes_.data()); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes_.data()); }

  uint32_t width_;
  uint32_t height_;
  bool alpha_;
  std::string bytes_;
};

// An 8-bit RGB colour.
struct RGBColour {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;

  bool operator==(const RGBColour&) const = default;
};

// What becomes of an image's transparency in its frame.
struct Conversion {
  enum class Alpha {
    kComposite,        // shown over background; no alpha plane
    kKeep,             // an alpha plane always (255 everywhere for an opaque image)
    kIfTransparent,    // an alpha plane when the image is not fully opaque, else none
  };
  Alpha alpha = Alpha::kComposite;
  RGBColour background;  // for kComposite
};

// Whether image has a pixel that is not fully opaque (an alpha below 255).
bool Transparent(const Image& image);

// image in BT.709 limited range, its transparency as conversion says (by default composited over
// black). REQUIRES: image has pixels (width and height above 0).
I420Frame ToI420(const Image& image, const Conversion& conversion = {});

// frame scaled to width x height with libyuv's box filter (bilinear when enlarging), its alpha
// plane too; frame itself when it has that size already. REQUIRES: width and height above 0.
I420Frame ScaleI420(I420Frame frame, uint32_t width, uint32_t height);

// The PNG file png decoded, converted and scaled to width x height; with a width and height of
// 0, at the image's own size. Fails as DecodePNG does. REQUIRES: width and height both 0 or both
// above 0.
[[nodiscard]] platform::Result<I420Frame> DecodeI420(std::string_view png, uint32_t width = 0,
                                                     uint32_t height = 0,
                                                     const Conversion& conversion = {});

}  // namespace tavrel::encoder::frames

#endif  // TAVREL_ENCODER_FRAMES_I420_H_
