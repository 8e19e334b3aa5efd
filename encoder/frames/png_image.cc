#include "encoder/frames/png_image.h"

#include <spng.h>

#include "platform/text/format.h"

namespace tavrel::encoder::frames {
namespace {

// Ancillary chunks are kept in memory by the decoder; text and profile chunks may also be
// compressed. This bounds both, far above what a frame carries.
constexpr size_t kMaxChunkBytes = 64 << 20;

struct ContextFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

platform::Error spngError(int code) {
  return platform::Error::New(platform::Sprintf("png: %s", spng_strerror(code)));
}

// True when the image has an alpha channel or a tRNS chunk.
bool hasTransparency(spng_ctx* ctx, const spng_ihdr& ihdr) {
  if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
      ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA) {
    return true;
  }
  spng_trns trns;
  return spng_get_trns(ctx, &trns) == 0;
}

}  // namespace

platform::Result<Image> DecodePNG(std::string_view png) {
  Context ctx(spng_ctx_new(0));
  if (!ctx) return platform::Error::New("png: out of memory");
  spng_set_chunk_limits(ctx.get(), kMaxChunkBytes, kMaxChunkBytes);
  if (int rc = spng_set_png_buffer(ctx.get(), png.data(), png.size())) return spngError(rc);
  spng_ihdr ihdr;
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return spngError(rc);
  if (uint64_t{ihdr.width} * ihdr.height > kMaxImagePixels) {
    return platform::Error::New(platform::Sprintf("png: image of %dx%d is larger than %d pixels",
                                                  ihdr.width, ihdr.height, kMaxImagePixels));
  }
  Image image;
  image.width = ihdr.width;
  image.height = ihdr.height;
  image.channels = hasTransparency(ctx.get(), ihdr) ? 4 : 3;
  const int format = image.channels == 4 ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
  const size_t size = image.stride() * image.height;
  image.pixels = std::make_unique_for_overwrite<uint8_t[]>(size);
  if (int rc = spng_decode_image(ctx.get(), image.pixels.get(), size, format, SPNG_DECODE_TRNS)) {
    return spngError(rc);
  }
  if (int rc = spng_decode_chunks(ctx.get())) return spngError(rc);
  return image;
}

}  // namespace tavrel::encoder::frames
