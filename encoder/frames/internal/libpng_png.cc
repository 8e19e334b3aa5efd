#include "encoder/frames/internal/libpng_png.h"

#include <png.h>

#include <cstring>
#include <new>
#include <string>

#include "platform/text/format.h"

namespace tavrel::encoder::frames::internal {
namespace {

// What libpng reads and why it stopped, reached from its callbacks.
struct Source {
  std::string_view bytes;
  size_t at = 0;
  std::string error;
};

void readBytes(png_structp png, png_bytep out, size_t n) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (source->bytes.size() - source->at < n) png_error(png, "file truncated");
  std::memcpy(out, source->bytes.data() + source->at, n);
  source->at += n;
}

// libpng's failures end in a long jump back to the setjmp of the function that called it.
[[noreturn]] void onError(png_structp png, png_const_charp message) {
  static_cast<Source*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}

// Warnings are for what decoding goes on without, such as an ancillary chunk it drops.
void onWarning(png_structp, png_const_charp) {}

// One libpng decoder and its image information.
class Decoder {
 public:
  explicit Decoder(Source& source)
      : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, onError, onWarning)),
        info_(png_ ? png_create_info_struct(png_) : nullptr) {
    if (!png_) return;
    png_set_read_fn(png_, &source, readBytes);
    // Every chunk but IHDR, PLTE, tRNS, IDAT and IEND is skipped unread: none of them changes the
    // pixels as they are decoded here, and libpng would allocate what a text chunk declares
    // before reading it (a tEXt chunk of 256 MiB in a file of 150 bytes).
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    // The image data's Adler-32 checksum is not checked, as the browser's decoder does not check
    // it: an image decodes the same in both engines, and the chunks' CRCs still guard the bytes.
    png_set_option(png_, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  }
  ~Decoder() { png_destroy_read_struct(&png_, &info_, nullptr); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool ok() const { return info_ != nullptr; }

  // Reads the chunks up to the image data and sets the conversions to 8-bit RGB or RGBA. A
  // failure jumps back here, so no object with a destructor may live in this frame.
  bool ReadHeader(Image& image) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_info(png_, info_);
    png_set_expand(png_);  // palettes to RGB, grey below 8 bits to 8, tRNS to alpha
    png_set_scale_16(png_);
    png_set_gray_to_rgb(png_);
    passes_ = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    image.width = png_get_image_width(png_, info_);
    image.height = png_get_image_height(png_, info_);
    image.channels = png_get_channels(png_, info_);
    return true;
  }

  // Reads every pass of the rows into image's pixels, then the chunks to IEND. As ReadHeader,
  // no object with a destructor in this frame.
  bool ReadPixels(Image& image) {
    if (setjmp(png_jmpbuf(png_))) return false;
    for (int pass = 0; pass < passes_; ++pass) {
      for (uint32_t y = 0; y < image.height; ++y) {
        png_read_row(png_, image.pixels.get() + y * image.stride(), nullptr);
      }
    }
    png_read_end(png_, nullptr);
    return true;
  }

 private:
  png_structp png_;
  png_infop info_;
  int passes_ = 1;
};

platform::Error pngError(const std::string& text) { return platform::Error::New("png: " + text); }

}  // namespace

platform::Result<Image> DecodeWithLibpng(std::string_view png) {
  Source source;
  source.bytes = png;
  Decoder decoder(source);
  if (!decoder.ok()) return pngError("out of memory");
  Image image;
  if (!decoder.ReadHeader(image)) return pngError(source.error);
  if (uint64_t{image.width} * image.height > kMaxImagePixels) {
    return pngError(platform::Sprintf("image of %dx%d is larger than %d pixels", image.width,
                                      image.height, kMaxImagePixels));
  }
  image.pixels.reset(new (std::nothrow) uint8_t[image.stride() * image.height]);
  if (!image.pixels) return pngError("out of memory");
  if (!decoder.ReadPixels(image)) return pngError(source.error);
  return image;
}

}  // namespace tavrel::encoder::frames::internal
