// Decoding one PNG file into 8-bit RGB or RGBA pixels.
//
// Every kind of PNG decodes: grey, grey with alpha, RGB, RGBA and palette images, at any bit
// depth, interlaced or not. Images without transparency give RGB; those with an alpha channel or
// a tRNS chunk give RGBA with straight (not premultiplied) alpha. 16-bit samples are rounded to
// 8 bits. Gamma, colour profile and chromaticity chunks are ignored, as video tools do, and so is
// an ancillary chunk whose checksum fails. Every other fault (a truncated file, a checksum that
// fails, compressed data that does not inflate, an image too large) is an error, never a partial
// image: the file is read to its IEND chunk. DecodePNG keeps no state between calls: safe to call
// from any number of threads at once.
#ifndef TAVREL_ENCODER_FRAMES_PNG_IMAGE_H_
#define TAVREL_ENCODER_FRAMES_PNG_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/error.h"

namespace tavrel::encoder::frames {

// The largest image decoded, in pixels (width times height): 16384x4096, four 4K frames; its
// RGBA pixels take 256 MiB.
inline constexpr uint64_t kMaxImagePixels = uint64_t{1} << 26;

// Decoded pixels: rows top to bottom without padding, channels R, G, B (and A) of 8 bits each.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 3;  // 3: RGB; 4: RGBA, straight alpha
  std::unique_ptr<uint8_t[]> pixels;

  size_t stride() const { return size_t{width} * channels; }
};

// The pixels of the PNG file png. Fails with the decoder's reason wrapped in "png", e.g.
// "png: ...", and with "png: image of WxH is larger than 67108864 pixels".
[[nodiscard]] platform::Result<Image> DecodePNG(std::string_view png);

}  // namespace tavrel::encoder::frames

#endif  // TAVREL_ENCODER_FRAMES_PNG_IMAGE_H_
