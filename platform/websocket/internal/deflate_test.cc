/*
 * Checks the DEFLATE wrapper against fixed compressed bytes and by round trips. The tests reuse
 * one Inflater or Deflater over several messages where state left by an earlier message matters,
 * and take a fresh one where a message must stand alone.
 */
#include "platform/websocket/internal/deflate.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tavrel::platform::websocket::internal {
namespace {

using namespace std::string_literals;

std::string decompress(Inflater& inflater, std::string_view data) {
  Result<std::string> text = inflater.Decompress(data);
  EXPECT_TRUE(text.ok()) << text.error().Text();
  return text.ok() ? *text : "";
}

TEST(InflaterTest, DecompressesTheExamplesOfRFC7692) {
  Inflater fresh(false);
  EXPECT_EQ(decompress(fresh, "\xf2\x48\xcd\xc9\xc9\x07\x00"s), "Hello");
  EXPECT_EQ(decompress(fresh, "\x00\x05\x00\xfa\xff\x48\x65\x6c\x6c\x6f\x00"s), "Hello");
  // The second message refers back to the first one's window.
  Inflater shared(true);
  EXPECT_EQ(decompress(shared, "\xf2\x48\xcd\xc9\xc9\x07\x00"s), "Hello");
  // Only works after the message above: a reset in between would empty the window it refers to.
  EXPECT_EQ(decompress(shared, "\xf2\x00\x11\x00\x00"s), "Hello");
}

TEST(InflaterTest, RejectsInvalidDataAndRecovers) {
  Inflater inflater(true);
  EXPECT_FALSE(inflater.Decompress("\xff\xff\xff\xff").ok());
  // With the context kept, only must_reset_ brings about the reset here; without it zlib would go
  // on reporting the earlier error.
  EXPECT_EQ(decompress(inflater, "\xf2\x48\xcd\xc9\xc9\x07\x00"s), "Hello");
}

TEST(DeflaterTest, RoundTripsEachMessageOnItsOwn) {
  std::mt19937 rng(1);
  std::string noise(1 << 20, ' ');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string repetitive;
  while (repetitive.size() < (1 << 20)) repetitive += "{\"id\":1,\"method\":\"Runtime.enable\"}";
  Deflater deflater(1, 15);
  // The repetitive text shrinks below 52429 bytes, so Decompress starts with less than 171 KB of
  // room for 1 MiB and has to grow its buffer.
  for (const std::string& text : {std::string(), std::string("Hello"), repetitive, noise}) {
    SCOPED_TRACE(text.size());
    for (int round = 0; round < 2; ++round) {
      Result<std::string> data = deflater.Compress(text);
      ASSERT_TRUE(data.ok()) << data.error().Text();
      // The s suffix keeps the zero bytes; a plain literal would end at the first one.
      EXPECT_FALSE(data->ends_with("\x00\x00\xff\xff"s));
      if (text == repetitive) {
        EXPECT_LT(data->size(), text.size() / 20);
      }
      Inflater fresh(false);  // no context from earlier messages is needed
      EXPECT_TRUE(decompress(fresh, *data) == text);
    }
  }
}

TEST(DeflaterTest, HonoursASmallWindow) {
  // 9 window bits allow references at most 512 bytes back, far less than the text's length.
  Deflater deflater(9, 9);
  const std::string text(100000, 'x');
  Result<std::string> data = deflater.Compress(text);
  ASSERT_TRUE(data.ok()) << data.error().Text();
  Inflater inflater(false);
  EXPECT_EQ(decompress(inflater, *data), text);
}

}  // namespace
}  // namespace tavrel::platform::websocket::internal
