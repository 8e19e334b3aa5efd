// The PNG files that most tools write, decoded without libpng: 8-bit RGB or RGBA, not interlaced,
// without a palette or a tRNS chunk. Their image data is inflated by libdeflate in one call, which
// takes a third of zlib's time or less, and the rows are unfiltered here.
//
// DecodeCommonPNG takes a file only when it is one of these and sound: every chunk's checksum
// holds, the image data inflates to exactly the image, and the file reaches its IEND chunk. Any
// other file gives nullopt, and libpng decides what it holds; so the pixels and the errors are
// libpng's for every file. Safe to call from any number of threads at once.
#ifndef TAVREL_ENCODER_FRAMES_INTERNAL_COMMON_PNG_H_
#define TAVREL_ENCODER_FRAMES_INTERNAL_COMMON_PNG_H_

#include <optional>
#include <string_view>

#include "encoder/frames/png_image.h"

namespace tavrel::encoder::frames::internal {

// png's pixels, or nullopt when png is not a sound common PNG file (or memory ran out).
std::optional<Image> DecodeCommonPNG(std::string_view png);

}  // namespace tavrel::encoder::frames::internal

#endif  // TAVREL_ENCODER_FRAMES_INTERNAL_COMMON_PNG_H_
