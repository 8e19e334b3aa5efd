/*
 * Makes test images and reads recordings back, mostly by running ffmpeg or ffprobe in a shell and
 * taking their whole output. A failed command yields an empty string, which the callers that parse
 * it turn into an empty map or vector. NumberedStream builds its PNGs in process from PNGChunk and
 * zlib, and ShownNumbers reads the numbers back out of a decoded video. Both take the grid from
 * inCell, so a change of layout reaches writer and reader together.
 */
#include "tests/support/media.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "encoder/frames/png_frames.h"
#include "platform/text/format.h"

namespace tavrel::testsupport {

std::string CommandOutput(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  // Output read before a failure is dropped too, so a caller never gets part of a stream.
  return ::pclose(pipe) == 0 ? out : "";
}

std::string TestStream(int count, int width, int height, const std::string& codec) {
  return CommandOutput(platform::Sprintf(
      "ffmpeg -v error -f lavfi -i testsrc2=size=%dx%d:rate=30 -frames:v %d -c:v %s "
      "-f image2pipe -",
      width, height, count, codec));
}

std::string NoiseStream(int count, int width, int height) {
  return CommandOutput(platform::Sprintf(
      "ffmpeg -v error -f lavfi -i nullsrc=size=%dx%d:rate=30,geq=lum='random(1)*255':"
      "cb='120+random(2)*16':cr='120+random(3)*16',format=rgb24 -frames:v %d -c:v png "
      "-f image2pipe -",
      width, height, count));
}

std::vector<std::string> TestFrames(int count, int width, int height, const std::string& codec) {
  // Each image starts with its format's signature, which its coded data never contains.
  const std::string start =
      codec == "png" ? std::string(encoder::frames::kPNGSignature) : "\xff\xd8\xff";
  return SplitFrames(TestStream(count, width, height, codec), start);
}

std::string Undecodable(std::string image) {
  // The image must have at least 40 bytes. In a PNG, the signature (8) and the IHDR chunk (25) end
  // at byte 33, so both survive.
  std::fill(image.begin() + 40, image.end(), 'x');
  return image;
}

std::vector<std::string> SplitFrames(const std::string& stream, const std::string& start) {
  std::vector<std::string> frames;
  for (size_t at = stream.find(start); at != std::string::npos;) {
    // For the last image next is npos: next - at is then larger than what remains, and substr
    // stops at the end of the stream. Bytes before the first start are dropped.
    size_t next = stream.find(start, at + 1);
    frames.push_back(stream.substr(at, next - at));
    at = next;
  }
  return frames;
}

std::map<std::string, std::string> ProbeVideo(const std::string& path) {
  std::istringstream out(CommandOutput(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,nb_read_frames -of default=noprint_wrappers=1 '" +
      path + "'"));
  std::map<std::string, std::string> fields;
  for (std::string line; std::getline(out, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

std::string Base64Noise(size_t n) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(n);
  std::string text(n, ' ');
  for (char& c : text) c = kAlphabet[rng() % kAlphabet.size()];
  return text;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string PNGChunk(std::string_view type, std::string_view data) {
  std::string typeAndData = std::string(type) + std::string(data);
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(typeAndData.data()), typeAndData.size()));
  std::string out;
  // The first pass writes the length, after which out has exactly 4 bytes and type and data
  // follow; the second pass appends the CRC. With type "IEND" and no data that makes 4 + 4 + 4 =
  // 12 bytes.
  for (uint32_t v : {static_cast<uint32_t>(data.size()), crc}) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift & 0xff);
    if (out.size() == 4) out += typeAndData;
  }
  return out;
}

namespace {

constexpr int kNumberCells = 8;

// Whether the pixel at x, y lies in cell i of the grid, and in its inner half when inner.
bool inCell(int i, int x, int y, int width, int height, bool inner) {
  // Multiplying before dividing makes neighbours share an edge and the grid fill the picture: a
  // width of 10 gives the column edges 0, 2, 5, 7 and 10. Cell 5 is column 1 of the lower row.
  const int x0 = i % 4 * width / 4, x1 = (i % 4 + 1) * width / 4;
  const int y0 = i / 4 * height / 2, y1 = (i / 4 + 1) * height / 2;
  // Cuts a quarter of the cell from each side: a cell 480 wide keeps its middle 240, away from
  // edges that lossy coding blurs.
  const int dx = inner ? (x1 - x0) / 4 : 0, dy = inner ? (y1 - y0) / 4 : 0;
  return x >= x0 + dx && x < x1 - dx && y >= y0 + dy && y < y1 - dy;
}

std::string bigEndian32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

}  // namespace

std::string NumberedStream(int count, int width, int height) {
  std::string stream;
  for (int number = 0; number < count; ++number) {
    std::string rows;
    for (int y = 0; y < height; ++y) {
      rows += '\0';  // no filter
      for (int x = 0; x < width; ++x) {
        bool white = false;
        for (int i = 0; i < kNumberCells; ++i) {
          // Bit i lights cell i: 5 lights cells 0 and 2. Bits from 8 up have no cell, so 256 would
          // look like 0.
          white = white || (number >> i & 1 && inCell(i, x, y, width, height, false));
        }
        rows += white ? '\xff' : '\0';
      }
    }
    // compressBound is the worst case, so the buffer is large enough; compress then sets size to
    // the length used.
    uLongf size = compressBound(rows.size());
    std::string compressed(size, '\0');
    compress(reinterpret_cast<Bytef*>(compressed.data()), &size,
             reinterpret_cast<const Bytef*>(rows.data()), rows.size());
    compressed.resize(size);
    stream += std::string(encoder::frames::kPNGSignature);
    // The explicit length 5 keeps the zero bytes, which would otherwise end the literal early.
    stream += PNGChunk("IHDR", bigEndian32(width) + bigEndian32(height) +
                                   std::string("\x08\0\0\0\0", 5));  // 8-bit grey
    stream += PNGChunk("IDAT", compressed);
    stream += PNGChunk("IEND", "");
  }
  return stream;
}

std::vector<int> ShownNumbers(const std::string& path, int width, int height) {
  // Passthrough keeps ffmpeg from repeating or dropping frames to even out the rate, so there is
  // one number per decoded frame.
  const std::string pictures = CommandOutput(platform::Sprintf(
      "ffmpeg -v error -i '%s' -fps_mode passthrough -f rawvideo -pix_fmt gray -", path));
  const size_t size = static_cast<size_t>(width) * height;
  std::vector<int> numbers;
  // Gray output has one byte per pixel, so width and height must be those of the video for the
  // cuts to fall between frames. An incomplete last frame is ignored.
  for (size_t at = 0; at + size <= pictures.size(); at += size) {
    int number = 0;
    for (int i = 0; i < kNumberCells; ++i) {
      int64_t sum = 0, n = 0;
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          if (!inCell(i, x, y, width, height, true)) continue;
          sum += static_cast<uint8_t>(pictures[at + y * width + x]);
          ++n;
        }
      }
      // A mean of at least 128 counts as white. Without the check on n, a cell with no pixels
      // would pass as 0 >= 0.
      if (n > 0 && sum >= 128 * n) number |= 1 << i;
    }
    numbers.push_back(number);
  }
  return numbers;
}

}  // namespace tavrel::testsupport
