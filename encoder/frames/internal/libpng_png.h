// Any PNG file decoded by libpng, as png_image.h describes the result. Safe to call from any
// number of threads at once.
#ifndef TAVREL_ENCODER_FRAMES_INTERNAL_LIBPNG_PNG_H_
#define TAVREL_ENCODER_FRAMES_INTERNAL_LIBPNG_PNG_H_

#include <string_view>

#include "encoder/frames/png_image.h"
#include "platform/error.h"

namespace tavrel::encoder::frames::internal {

// png's pixels as libpng decodes them; fails as DecodePNG does.
[[nodiscard]] platform::Result<Image> DecodeWithLibpng(std::string_view png);

}  // namespace tavrel::encoder::frames::internal

#endif  // TAVREL_ENCODER_FRAMES_INTERNAL_LIBPNG_PNG_H_
