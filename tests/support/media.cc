#include "tests/support/media.h"

#include <zlib.h>

#include <bit>
#include <optional>

namespace tavrel::testsupport {
namespace {

void appendUint32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

std::string pngChunk(std::string_view type, std::string_view data) {
  std::string chunk;
  appendUint32(chunk, static_cast<uint32_t>(data.size()));
  chunk += type;
  chunk += data;
  const auto* bytes = reinterpret_cast<const Bytef*>(chunk.data() + 4);
  appendUint32(chunk, static_cast<uint32_t>(crc32(0, bytes, chunk.size() - 4)));
  return chunk;
}

// The EBML variable-size integer at pos, advancing pos: with its length marker for an element
// id, without it for a size. nullopt when cut off.
std::optional<uint64_t> varInt(std::string_view in, size_t& pos, bool marker) {
  if (pos >= in.size()) return std::nullopt;
  const auto first = static_cast<uint8_t>(in[pos]);
  const size_t length = std::countl_zero(first) + 1;
  if (length > 8 || pos + length > in.size()) return std::nullopt;
  uint64_t v = marker ? first : first & (0xff >> length);
  for (size_t i = 1; i < length; ++i) v = v << 8 | static_cast<uint8_t>(in[pos + i]);
  pos += length;
  return v;
}

}  // namespace

std::string SolidPNG(uint32_t width, uint32_t height, uint8_t red, uint8_t green, uint8_t blue) {
  std::string row(1, '\0');  // filter type: none
  for (uint32_t x = 0; x < width; ++x)
    row += {static_cast<char>(red), static_cast<char>(green), static_cast<char>(blue)};
  std::string raw;
  for (uint32_t y = 0; y < height; ++y) raw += row;
  uLongf size = compressBound(raw.size());
  std::string compressed(size, '\0');
  compress(reinterpret_cast<Bytef*>(compressed.data()), &size,
           reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  compressed.resize(size);

  std::string header;
  appendUint32(header, width);
  appendUint32(header, height);
  header += std::string_view("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  return std::string("\x89PNG\r\n\x1a\n") + pngChunk("IHDR", header) +
         pngChunk("IDAT", compressed) + pngChunk("IEND", "");
}

int CountWebMFrames(std::string_view webm) {
  constexpr uint64_t kSegment = 0x18538067, kCluster = 0x1f43b675;
  constexpr uint64_t kSimpleBlock = 0xa3, kBlockGroup = 0xa0;
  int frames = 0;
  size_t pos = 0;
  for (;;) {
    const std::optional<uint64_t> id = varInt(webm, pos, true);
    const std::optional<uint64_t> size = id ? varInt(webm, pos, false) : std::nullopt;
    if (!size) return frames;
    if (*id == kSegment || *id == kCluster) continue;
    if (*size > webm.size() - pos) return frames;
    if (*id == kSimpleBlock || *id == kBlockGroup) ++frames;
    pos += *size;
  }
}

}  // namespace tavrel::testsupport
