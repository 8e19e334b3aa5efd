// The WebCodecs engine's path for one image: a PNG file decoded into pixels, converted to I420
// and scaled. Any input must decode or fail with an error; what decodes must have a size the
// conversion accepts; and a file that the decoder of the common files takes must decode to the
// same pixels under libpng.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "encoder/frames/i420.h"
#include "encoder/frames/internal/common_png.h"
#include "encoder/frames/internal/libpng_png.h"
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

// Whether the common files' decoder and libpng agree on png: when the former takes it, libpng
// must decode it to the same pixels.
void checkAgreement(std::string_view png) {
  std::optional<Image> common = tavrel::encoder::frames::internal::DecodeCommonPNG(png);
  if (!common) return;
  tavrel::platform::Result<Image> libpng = tavrel::encoder::frames::internal::DecodeWithLibpng(png);
  if (!libpng.ok()) tavrel::fuzz::Broken("a file that only the common files' decoder takes");
  if (libpng->width != common->width || libpng->height != common->height ||
      libpng->channels != common->channels ||
      std::memcmp(libpng->pixels.get(), common->pixels.get(),
                  common->stride() * common->height) != 0) {
    tavrel::fuzz::Broken("the two decoders' pixels differ");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view png(reinterpret_cast<const char*>(data), size);
  checkAgreement(png);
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
