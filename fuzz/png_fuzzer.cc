// The WebCodecs engine's path for one image: a PNG file decoded into pixels, converted to I420
// and scaled. Any input must decode or fail with an error; what decodes must have a size the
// conversion accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "encoder/frames/i420.h"
#include "encoder/frames/png_image.h"
#include "fuzz/broken.h"

namespace {

using tavrel::encoder::frames::DecodePNG;
using tavrel::encoder::frames::I420Frame;
using tavrel::encoder::frames::Image;
using tavrel::encoder::frames::kMaxImagePixels;

// Where the frames' bytes are summed, so that reading them is not optimised away.
volatile unsigned sink;

// Reads every byte of the frame, so that a plane shorter than its size shows up.
void readAll(const I420Frame& frame) {
  unsigned total = 0;
  for (char c : frame.bytes()) total += static_cast<unsigned char>(c);
  sink = total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view png(reinterpret_cast<const char*>(data), size);
  tavrel::platform::Result<Image> image = DecodePNG(png);
  if (!image.ok()) return 0;
  const uint64_t pixels = uint64_t{image->width} * image->height;
  if (pixels == 0 || pixels > kMaxImagePixels || !image->pixels ||
      (image->channels != 3 && image->channels != 4)) {
    tavrel::fuzz::Broken("a decoded image outside the decoder's contract");
  }
  I420Frame frame = tavrel::encoder::frames::ToI420(*image);
  if (frame.bytes().size() != pixels + 2 * size_t{frame.chromaWidth()} * frame.chromaHeight()) {
    tavrel::fuzz::Broken("planes of the wrong size");
  }
  // Both directions of the scaler: to about half the size and to one pixel more each way.
  const uint32_t width = frame.width(), height = frame.height();
  readAll(tavrel::encoder::frames::ScaleI420(frame, (width + 1) / 2, (height + 1) / 2));
  readAll(tavrel::encoder::frames::ScaleI420(std::move(frame), width + 1, height + 1));
  return 0;
}
