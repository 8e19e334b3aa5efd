#include "encoder/frames/internal/common_png.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "encoder/frames/internal/libpng_png.h"
#include "gtest/gtest.h"
#include "platform/text/format.h"
#include "tests/support/media.h"

namespace tavrel::encoder::frames::internal {
namespace {

using platform::Sprintf;

// One frame of ffmpeg's test pattern of the given size as PNG, with ffmpeg's options (such as
// "-pred paeth", the filter of every row).
std::string pattern(int width, int height, const std::string& pixFmt,
                    const std::string& options = "") {
  return testsupport::CommandOutput(
      Sprintf("ffmpeg -v error -f lavfi -i testsrc2=s=%dx%d:d=0.04 -frames:v 1 %s -pix_fmt %s "
              "-c:v png -f image2pipe -",
              width, height, options, pixFmt));
}

uint32_t bigEndian32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = at; i < at + 4; ++i) v = v << 8 | static_cast<uint8_t>(s[i]);
  return v;
}

using Chunks = std::vector<std::pair<std::string, std::string>>;  // type, data

// Where chunks has its (first) IDAT chunk.
Chunks::iterator imageData(Chunks& chunks) {
  return std::find_if(chunks.begin(), chunks.end(),
                      [](const auto& chunk) { return chunk.first == "IDAT"; });
}

// chunks with its IDAT chunk replaced by chunks of the given types holding its data in pieces of
// the given lengths (the last: the rest).
Chunks resplit(Chunks chunks, const std::vector<std::pair<std::string, size_t>>& pieces) {
  auto at = imageData(chunks);
  const std::string data = at->second;
  at = chunks.erase(at);
  size_t from = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto& [type, length] = pieces[i];
    const bool last = i + 1 == pieces.size();
    at = chunks.insert(at, {type, type == "IDAT" ? data.substr(from, last ? data.npos : length)
                                                 : std::string(length, 'x')}) +
         1;
    if (type == "IDAT") from += length;
  }
  return chunks;
}

Chunks chunksOf(const std::string& png) {
  Chunks chunks;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = bigEndian32(png, at);
    chunks.emplace_back(png.substr(at + 4, 4), png.substr(at + 8, length));
    at += 12 + length;
  }
  return chunks;
}

std::string pngOf(const Chunks& chunks) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (const auto& [type, data] : chunks) png += testsupport::PNGChunk(type, data);
  return png;
}

// chunks with the one of the given type changed by change.
template <typename Change>
std::string changed(Chunks chunks, const std::string& type, Change&& change) {
  for (auto& [t, data] : chunks) {
    if (t == type) change(data);
  }
  return pngOf(chunks);
}

// zlib's stream of one stored row of an RGB pixel after the filter byte filter, its checksum
// left 0.
std::string oneRow(char filter) {
  return std::string("\x78\x01\x01\x04\x00\xfb\xff", 7) + filter + "\x01\x02\x03" +
         std::string(4, '\0');
}

bool samePixels(const Image& a, const Image& b) {
  return a.width == b.width && a.height == b.height && a.channels == b.channels &&
         std::memcmp(a.pixels.get(), b.pixels.get(), a.stride() * a.height) == 0;
}

// The files most tools write decode to libpng's pixels, whatever each row's filter.
TEST(DecodeCommonPNGTest, TakesEightBitColourWithLibpngsPixels) {
  // The image data in three chunks, as libpng writes it in chunks of 8 KiB.
  Chunks paeth = chunksOf(pattern(64, 48, "rgba", "-pred paeth"));
  const size_t third = imageData(paeth)->second.size() / 3;
  const std::string split = pngOf(resplit(paeth, {{"IDAT", third}, {"IDAT", third}, {"IDAT", 0}}));
  Chunks texted = chunksOf(pattern(37, 23, "rgb24", "-pred mixed"));
  texted.insert(texted.begin() + 1, {"tEXt", std::string("Comment\0made here", 17)});
  texted.insert(texted.end() - 1, {"tIME", std::string(7, '\1')});
  const struct {
    std::string name, png;
  } cases[] = {
      {"rgb24 none", pattern(37, 23, "rgb24")},
      {"rgb24 sub", pattern(37, 23, "rgb24", "-pred sub")},
      {"rgb24 up", pattern(37, 23, "rgb24", "-pred up")},
      {"rgb24 avg", pattern(37, 23, "rgb24", "-pred avg")},
      {"rgb24 paeth", pattern(37, 23, "rgb24", "-pred paeth")},
      {"rgb24 mixed", pattern(37, 23, "rgb24", "-pred mixed")},
      {"rgba mixed", pattern(37, 23, "rgba", "-pred mixed")},
      {"rgba avg", pattern(37, 23, "rgba", "-pred avg")},
      {"1x1 rgba paeth", pattern(24, 16, "rgba", "-vf scale=1:1 -pred paeth")},
      {"image data in three chunks", split},
      {"ancillary chunks before and after the image data", pngOf(texted)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Image> image = DecodeCommonPNG(c.png);
    ASSERT_TRUE(image.has_value());
    platform::Result<Image> libpng = DecodeWithLibpng(c.png);
    ASSERT_TRUE(libpng.ok()) << libpng.error().Text();
    EXPECT_TRUE(samePixels(*image, *libpng));
  }
}

// Every other file, and every fault, is left to libpng.
TEST(DecodeCommonPNGTest, LeavesTheRestToLibpng) {
  const std::string rgb = pattern(37, 23, "rgb24", "-pred mixed");
  const Chunks chunks = chunksOf(rgb);
  Chunks trns = chunks;
  trns.insert(trns.begin() + 1, {"tRNS", std::string(6, '\0')});
  Chunks unknownCritical = chunks;
  unknownCritical.insert(unknownCritical.begin() + 1, {"ABCD", "x"});
  const Chunks splitByText = resplit(chunks, {{"IDAT", 10}, {"tEXt", 3}, {"IDAT", 0}});
  std::string badCRC = rgb;
  badCRC[40] ^= 1;  // inside the image data
  const struct {
    std::string name, png;
  } cases[] = {
      {"palette", pattern(37, 23, "pal8")},
      {"grey", pattern(37, 23, "gray")},
      {"grey with alpha", pattern(37, 23, "ya8")},
      {"16-bit", pattern(37, 23, "rgb48be")},
      {"interlaced", pattern(37, 23, "rgb24", "-flags +ildct")},
      {"RGB with tRNS", pngOf(trns)},
      {"unknown critical chunk", pngOf(unknownCritical)},
      {"image data split by another chunk", pngOf(splitByText)},
      {"checksum of a chunk fails", badCRC},
      {"no IEND", rgb.substr(0, rgb.size() - 12)},
      {"filter type 5", pngOf({{"IHDR", std::string("\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 13)},
                               {"IDAT", oneRow('\x05')},
                               {"IEND", ""}})},
      {"image data short of the image",
       changed(chunks, "IDAT", [](std::string& d) { d = oneRow('\0'); })},
      {"data after the compressed stream",
       changed(chunks, "IDAT", [](std::string& d) { d.insert(d.size() - 4, "xyz"); })},
      {"not PNG", "GIF89a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeCommonPNG(c.png).has_value());
  }
}

}  // namespace
}  // namespace tavrel::encoder::frames::internal
