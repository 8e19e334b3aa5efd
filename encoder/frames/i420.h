// Raw video frames in I420 (planar Y, then U and V at half the width and height) and the steps
// that make them from PNG files: colour conversion in BT.709 limited range, compositing over
// black, scaling.
//
// Y spans 16-235 and U and V 16-240 (BT.709's limited range). Each U and V sample is the mean of
// the 2x2 pixels it covers; a frame of odd width or height has chroma planes of half the size
// rounded up, whose last column or row covers one column or row of pixels. Transparent pixels are
// composited over black first: each colour is multiplied by its alpha. The functions keep no
// state between calls and may run on any number of threads at once; a frame is one thread's at
// a time.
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
  // A frame of the given size, planes not yet written. REQUIRES: width and height above 0.
  I420Frame(uint32_t width, uint32_t height);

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

  // The three planes, to send as they are.
  const std::string& bytes() const& { return bytes_; }
  std::string&& bytes() && { return std::move(bytes_); }

 private:
  size_t lumaSize() const { return size_t{width_} * height_; }
  size_t chromaSize() const { return size_t{chromaWidth()} * chromaHeight(); }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(bytes_.data()); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes_.data()); }

  uint32_t width_;
  uint32_t height_;
  std::string bytes_;
};

// image in BT.709 limited range, composited over black where it has alpha.
// REQUIRES: image has pixels (width and height above 0).
I420Frame ToI420(const Image& image);

// frame scaled to width x height with libyuv's box filter (bilinear when enlarging); frame
// itself when it has that size already. REQUIRES: width and height above 0.
I420Frame ScaleI420(I420Frame frame, uint32_t width, uint32_t height);

// The PNG file png decoded, converted and scaled to width x height; with a width and height of
// 0, at the image's own size. Fails as DecodePNG does. REQUIRES: width and height both 0 or both
// above 0.
[[nodiscard]] platform::Result<I420Frame> DecodeI420(std::string_view png, uint32_t width = 0,
                                                     uint32_t height = 0);

}  // namespace tavrel::encoder::frames

#endif  // TAVREL_ENCODER_FRAMES_I420_H_
