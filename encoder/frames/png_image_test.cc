#include "encoder/frames/png_image.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "platform/os/file.h"
#include "tests/support/media.h"

namespace tavrel::encoder::frames {
namespace {

// A small PNG of ffmpeg's test pattern in the given pixel format: its chunks are IHDR, PLTE and
// tRNS for palettes, IDAT and IEND (12 bytes, the last).
std::string pattern(const std::string& pixFmt, const std::string& options = "") {
  return testsupport::CommandOutput(
      "ffmpeg -v error -f lavfi -i testsrc2=s=24x16:d=0.04 -frames:v 1 " + options + " -pix_fmt " +
      pixFmt + " -c:v png -f image2pipe -");
}

std::string bigEndian(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift & 0xff);
  return s;
}

// A PNG header of the given size (8-bit RGB) followed by an empty image and IEND.
std::string header(uint32_t width, uint32_t height) {
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         testsupport::PNGChunk(
             "IHDR", bigEndian(width) + bigEndian(height) + std::string("\x08\x02\0\0\0", 5)) +
         testsupport::PNGChunk("IDAT", "") + testsupport::PNGChunk("IEND", "");
}

bool samePixels(const Image& a, const Image& b) {
  return a.width == b.width && a.height == b.height && a.channels == b.channels &&
         std::memcmp(a.pixels.get(), b.pixels.get(), a.stride() * a.height) == 0;
}

TEST(DecodePNGTest, ChannelsFollowTransparency) {
  const struct {
    std::string pixFmt;
    int channels;
  } cases[] = {{"rgb24", 3}, {"gray", 3}, {"rgb48be", 3},  {"monob", 3}, {"pal8", 3},
               {"rgba", 4},  {"ya8", 4},  {"rgba64be", 4}, {"ya16be", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pixFmt);
    platform::Result<Image> image = DecodePNG(pattern(c.pixFmt));
    ASSERT_TRUE(image.ok()) << image.error().Text();
    EXPECT_EQ(image->width, 24u);
    EXPECT_EQ(image->height, 16u);
    EXPECT_EQ(image->channels, c.channels);
  }
}

// Every cut of the file fails, except one in the checksum of IEND (the last 4 bytes), after every
// pixel and the end marker: that may decode, but then to the whole image.
TEST(DecodePNGTest, TruncatedFilesFail) {
  for (const std::string pixFmt : {"rgb24", "pal8", "rgba"}) {
    SCOPED_TRACE(pixFmt);
    const std::string png = pattern(pixFmt, "-flags +ildct");
    platform::Result<Image> whole = DecodePNG(png);
    ASSERT_TRUE(whole.ok()) << whole.error().Text();
    for (size_t n = 0; n < png.size(); ++n) {
      SCOPED_TRACE(n);
      platform::Result<Image> cut = DecodePNG(std::string_view(png).substr(0, n));
      if (n >= png.size() - 4 && cut.ok()) {
        EXPECT_TRUE(samePixels(*cut, *whole));
      } else {
        ASSERT_FALSE(cut.ok());
        EXPECT_TRUE(cut.error().Text().starts_with("png: ")) << cut.error().Text();
      }
    }
  }
}

// The type of the chunk that holds the byte at offset at, or "" in the signature.
std::string chunkAt(const std::string& png, size_t at) {
  for (size_t start = 8; start + 8 <= png.size();) {
    const size_t end = start + 12 +
                       (uint8_t(png[start]) << 24 | uint8_t(png[start + 1]) << 16 |
                        uint8_t(png[start + 2]) << 8 | uint8_t(png[start + 3]));
    if (at < end) return png.substr(start + 4, 4);
    start = end;
  }
  return "";
}

// A changed byte makes the file fail, except in an ancillary chunk (ffmpeg writes pHYs), which
// the decoder drops when its checksum fails: there the image stays as it was.
TEST(DecodePNGTest, CorruptFilesFail) {
  for (const std::string pixFmt : {"rgb24", "pal8", "ya8"}) {
    SCOPED_TRACE(pixFmt);
    const std::string png = pattern(pixFmt);
    platform::Result<Image> whole = DecodePNG(png);
    ASSERT_TRUE(whole.ok()) << whole.error().Text();
    for (size_t at = 0; at < png.size(); ++at) {
      const std::string chunk = chunkAt(png, at);
      SCOPED_TRACE(testing::Message() << at << " in " << chunk);
      std::string changed = png;
      changed[at] ^= 0x55;
      platform::Result<Image> got = DecodePNG(changed);
      if (!chunk.empty() && std::islower(chunk[0]) && got.ok()) {
        EXPECT_TRUE(samePixels(*got, *whole));
      } else {
        EXPECT_FALSE(got.ok());
      }
    }
  }
}

// A wrong Adler-32 checksum at the end of the image data, under a right CRC: every pixel is there,
// and the image decodes, as the browser's decoder (the recorder engine's) takes it too.
TEST(DecodePNGTest, AWrongAdler32DecodesAsTheBrowserDecodesIt) {
  const std::string png = pattern("rgb24");
  const size_t idat = png.find("IDAT") - 4;
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<uint8_t>(png[idat + i]);
  std::string data = png.substr(idat + 8, length);
  data.back() ^= 0x01;  // the checksum's last byte
  const std::string changed =
      png.substr(0, idat) + testsupport::PNGChunk("IDAT", data) + png.substr(idat + 12 + length);
  platform::Result<Image> whole = DecodePNG(png);
  platform::Result<Image> got = DecodePNG(changed);
  ASSERT_TRUE(whole.ok()) << whole.error().Text();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(samePixels(*got, *whole));
}

TEST(DecodePNGTest, SizesOutOfBoundsFail) {
  const struct {
    uint32_t width, height;
  } cases[] = {{0, 16}, {16, 0}, {16384, 4097}, {1u << 31, 1}, {0xffffffff, 0xffffffff}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    platform::Result<Image> image = DecodePNG(header(c.width, c.height));
    EXPECT_FALSE(image.ok());
  }
  EXPECT_EQ(DecodePNG(header(16384, 4097)).error().Text(),
            "png: image of 16384x4097 is larger than 67108864 pixels");
}

// Decodes png with only 64 MiB of address space to spare, prints the error on standard error and
// exits: for a child process.
[[noreturn]] void decodeInLittleSpace(const std::string& png) {
  platform::Result<std::string> statm = platform::os::ReadFile("/proc/self/statm");
  if (!statm.ok()) _exit(2);
  const rlim_t size = std::stoull(*statm) * sysconf(_SC_PAGESIZE);  // its first field, in pages
  const rlimit limit{.rlim_cur = size + (rlim_t{64} << 20), .rlim_max = RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
  std::fprintf(stderr, "%s\n", DecodePNG(png).error().Text().c_str());
  _exit(0);
}

// A text chunk that declares more bytes than the file holds fails as a truncated file, without
// asking for what it declares (what fuzzing found: a tEXt chunk of 256 MiB in a file of 150
// bytes). In little address space the file ends as it does; a chunk that libpng read into memory
// of its declared size would end with "out of memory" and a misreading of what follows instead.
TEST(DecodePNGTest, AChunkLargerThanTheFileAllocatesNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need address space that the limit takes away";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string png = pattern("rgb24").substr(0, 33) +  // the signature and IHDR
                          bigEndian(256 << 20) + "tEXtComment" + std::string(1, '\0') + "fuzz";
  EXPECT_EXIT(decodeInLittleSpace(png), testing::ExitedWithCode(0), "^png: file truncated\n$");
}

TEST(DecodePNGTest, OtherBytesFail) {
  for (const std::string& bytes :
       {std::string(), std::string("GIF89a"), testsupport::TestStream(1, 16, 16, "mjpeg"),
        testsupport::Undecodable(pattern("rgb24"))}) {
    EXPECT_FALSE(DecodePNG(bytes).ok());
  }
}

}  // namespace
}  // namespace tavrel::encoder::frames
