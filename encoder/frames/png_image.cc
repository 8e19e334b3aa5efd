/*
 * Decodes a PNG by trying two decoders in turn.
 */
#include "encoder/frames/png_image.h"

#include <optional>

#include "encoder/frames/internal/common_png.h"
#include "encoder/frames/internal/libpng_png.h"

namespace tavrel::encoder::frames {

platform::Result<Image> DecodePNG(std::string_view png) {
  if (std::optional<Image> image = internal::DecodeCommonPNG(png)) return std::move(*image);
  // Errors come only from here, since an empty optional above carries no reason.
  return internal::DecodeWithLibpng(png);
}

}  // namespace tavrel::encoder::frames
