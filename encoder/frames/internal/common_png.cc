#include "encoder/frames/internal/common_png.h"

#include <libdeflate.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::encoder::frames::internal {
namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
// libpng's own limit on each side, kept so that both decoders take the same files.
constexpr uint32_t kMaxSide = 1'000'000;

uint32_t bigEndian32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

struct Chunk {
  std::string_view type;
  std::string_view data;
};

// The chunk at the front of rest, taken off it; nullopt when it does not fit or its checksum
// fails.
std::optional<Chunk> nextChunk(std::string_view& rest) {
  if (rest.size() < 12) return std::nullopt;
  const uint32_t length = bigEndian32(rest.data());
  if (length > rest.size() - 12) return std::nullopt;
  const std::string_view typed = rest.substr(4, 4 + length);
  if (libdeflate_crc32(0, typed.data(), typed.size()) != bigEndian32(rest.data() + 8 + length)) {
    return std::nullopt;
  }
  rest.remove_prefix(12 + length);
  return Chunk{typed.substr(0, 4), typed.substr(4)};
}

struct Header {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;  // 3 or 4
};

// The header when it is one of an 8-bit RGB or RGBA image, not interlaced, of a size both
// decoders take.
std::optional<Header> commonHeader(const Chunk& ihdr) {
  if (ihdr.type != "IHDR" || ihdr.data.size() != 13) return std::nullopt;
  const char* d = ihdr.data.data();
  const Header header{bigEndian32(d), bigEndian32(d + 4), d[9] == 2 ? 3 : 4};
  const bool common =
      d[8] == 8 && (d[9] == 2 || d[9] == 6) && d[10] == 0 && d[11] == 0 && d[12] == 0;
  if (!common || header.width == 0 || header.height == 0 || header.width > kMaxSide ||
      header.height > kMaxSide || uint64_t{header.width} * header.height > kMaxImagePixels) {
    return std::nullopt;
  }
  return header;
}

// The image data of the chunks after IHDR, gathered up to IEND into storage when it spans more
// than one IDAT chunk (ffmpeg writes a chunk for every 4 KiB); nullopt for a chunk that the
// common files do not have (a palette, tRNS, an unknown critical chunk), image data split by
// another chunk, or no IEND.
std::optional<std::string_view> imageData(std::string_view rest, std::string& storage) {
  std::vector<std::string_view> pieces;
  size_t size = 0;
  bool over = false;  // another chunk has come after the image data
  while (std::optional<Chunk> chunk = nextChunk(rest)) {
    if (chunk->type == "IEND") {
      if (pieces.size() == 1) return pieces.front();
      storage.reserve(size);
      for (std::string_view piece : pieces) storage.append(piece);
      return std::string_view(storage);
    }
    if (chunk->type == "IDAT") {
      if (over) return std::nullopt;
      pieces.push_back(chunk->data);
      size += chunk->data.size();
      continue;
    }
    over = !pieces.empty();
    const bool ancillary = chunk->type[0] & 0x20;
    if (!ancillary || chunk->type == "tRNS") return std::nullopt;
  }
  return std::nullopt;
}

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// zlib's stream of the image data inflated into out, which it must fill exactly; the stream's
// Adler-32 checksum is not checked, as libpng here and the browser do not check it either.
bool inflate(std::string_view zlib, uint8_t* out, size_t size) {
  if (zlib.size() < 6) return false;
  const auto cmf = static_cast<unsigned char>(zlib[0]), flg = static_cast<unsigned char>(zlib[1]);
  if ((cmf & 0x0f) != 8 || cmf >> 4 > 7 || (flg & 0x20) || (cmf * 256 + flg) % 31 != 0) {
    return false;
  }
  const std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(
      libdeflate_alloc_decompressor());
  size_t used = 0, written = 0;
  return decompressor &&
         libdeflate_deflate_decompress_ex(decompressor.get(), zlib.data() + 2, zlib.size() - 6, out,
                                          size, &used, &written) == LIBDEFLATE_SUCCESS &&
         written == size && used == zlib.size() - 6;
}

uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

template <int kBytes>
void paethRow(const uint8_t* __restrict in, const uint8_t* __restrict prior, size_t n,
              uint8_t* __restrict out) {
  for (size_t i = 0; i < kBytes; ++i) out[i] = in[i] + prior[i];
  for (size_t i = kBytes; i < n; ++i) {
    out[i] = in[i] + paeth(out[i - kBytes], prior[i], prior[i - kBytes]);
  }
}

// One row unfiltered from in into out, above the row prior (zeros for the first).
template <int kBytes>
bool unfilterRow(int filter, const uint8_t* __restrict in, const uint8_t* __restrict prior,
                 size_t n, uint8_t* __restrict out) {
  switch (filter) {
    case 0:
      std::memcpy(out, in, n);
      return true;
    case 1:
      for (size_t i = 0; i < kBytes; ++i) out[i] = in[i];
      for (size_t i = kBytes; i < n; ++i) out[i] = in[i] + out[i - kBytes];
      return true;
    case 2:
      for (size_t i = 0; i < n; ++i) out[i] = in[i] + prior[i];
      return true;
    case 3:
      for (size_t i = 0; i < kBytes; ++i) out[i] = in[i] + prior[i] / 2;
      for (size_t i = kBytes; i < n; ++i) out[i] = in[i] + (out[i - kBytes] + prior[i]) / 2;
      return true;
    case 4:
      paethRow<kBytes>(in, prior, n, out);
      return true;
  }
  return false;
}

template <int kBytes>
bool unfilter(const uint8_t* filtered, const Header& header, uint8_t* pixels) {
  const size_t n = size_t{header.width} * kBytes;
  const std::string zeros(n, '\0');
  const auto* prior = reinterpret_cast<const uint8_t*>(zeros.data());
  for (uint32_t y = 0; y < header.height; ++y, filtered += n + 1, pixels += n) {
    if (!unfilterRow<kBytes>(filtered[0], filtered + 1, prior, n, pixels)) return false;
    prior = pixels;
  }
  return true;
}

}  // namespace

std::optional<Image> DecodeCommonPNG(std::string_view png) {
  if (!png.starts_with(kSignature)) return std::nullopt;
  std::string_view rest = png.substr(kSignature.size());
  std::optional<Chunk> ihdr = nextChunk(rest);
  std::optional<Header> header = ihdr ? commonHeader(*ihdr) : std::nullopt;
  if (!header) return std::nullopt;
  std::string storage;
  std::optional<std::string_view> data = imageData(rest, storage);
  if (!data) return std::nullopt;

  const size_t rowBytes = size_t{header->width} * header->channels;
  const size_t filteredSize = (rowBytes + 1) * header->height;
  const std::unique_ptr<uint8_t[]> filtered(new (std::nothrow) uint8_t[filteredSize]);
  Image image{header->width, header->height, header->channels,
              std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[rowBytes * header->height])};
  if (!filtered || !image.pixels || !inflate(*data, filtered.get(), filteredSize)) {
    return std::nullopt;
  }
  const bool unfiltered = header->channels == 3
                              ? unfilter<3>(filtered.get(), *header, image.pixels.get())
                              : unfilter<4>(filtered.get(), *header, image.pixels.get());
  if (!unfiltered) return std::nullopt;
  return image;
}

}  // namespace tavrel::encoder::frames::internal
