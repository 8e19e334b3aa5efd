/*
 * Checks header encoding against fixed bytes, decoding against the encoder, and masking both
 * against a known result and against itself in pieces. The lengths and split points are chosen
 * around the places where the code changes its path: the width of the length field and the
 * eight-byte steps of Mask.
 */
#include "platform/websocket/internal/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::platform::websocket::internal {
namespace {

std::string encode(const FrameHeader& header) {
  char out[kMaxHeaderSize];
  // EncodeHeader fills out while the arguments are evaluated, before the string copies from it.
  return std::string(out, EncodeHeader(header, out));
}

TEST(FrameHeaderTest, EncodesTheExamplesOfRFC6455) {
  EXPECT_EQ(encode({.length = 5}), "\x81\x05");
  EXPECT_EQ(encode({.fin = false, .length = 3}), std::string("\x01\x03"));
  EXPECT_EQ(encode({.opcode = kPing, .length = 5}), "\x89\x05");
  // The explicit size is needed because the expected bytes contain zeros, at which a plain literal
  // would end.
  EXPECT_EQ(encode({.opcode = kBinary, .length = 256}), std::string("\x82\x7e\x01\x00", 4));
  EXPECT_EQ(encode({.opcode = kBinary, .length = 65536}),
            std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
  EXPECT_EQ(encode({.masked = true, .mask = {0x37, 0xfa, 0x21, 0x3d}, .length = 5}),
            "\x81\x85\x37\xfa\x21\x3d");
  EXPECT_EQ(encode({.rsv1 = true, .length = 7}), "\xc1\x07");
}

TEST(FrameHeaderTest, DecodesWhatItEncodes) {
  // Both sides of each change of width, and a length that needs more than 32 bits. The odd lengths
  // also clear fin.
  for (uint64_t length : {0ull, 125ull, 126ull, 65535ull, 65536ull, (1ull << 32) + 5}) {
    for (bool masked : {false, true}) {
      SCOPED_TRACE(std::to_string(length) + (masked ? " masked" : ""));
      const FrameHeader header{.fin = length % 2 == 0,
                               .rsv1 = masked,
                               .rsv3 = true,
                               .opcode = kContinuation,
                               .masked = masked,
                               .mask = {1, 2, 3, 4},
                               .length = length};
      const std::string bytes = encode(header);
      EXPECT_EQ(bytes.size(), HeaderSize(length, masked));
      FrameHeader got;
      // The appended text must not count towards the size returned.
      ASSERT_EQ(DecodeHeader(bytes + "payload", got), bytes.size());
      EXPECT_EQ(got.fin, header.fin);
      EXPECT_EQ(got.rsv1, header.rsv1);
      EXPECT_FALSE(got.rsv2);
      EXPECT_TRUE(got.rsv3);
      EXPECT_EQ(got.opcode, header.opcode);
      EXPECT_EQ(got.masked, masked);
      // The key is set in header even when masked is false; it is then not written, and decoding
      // yields zeros.
      EXPECT_EQ(got.mask, masked ? header.mask : MaskKey{});
      EXPECT_EQ(got.length, length);
      for (size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_EQ(DecodeHeader(bytes.substr(0, n), got), 0u) << "with " << n << " bytes";
      }
    }
  }
}

TEST(MaskTest, MasksAsRFC6455Shows) {
  std::string hello = "Hello";
  Mask(hello.data(), hello.size(), {0x37, 0xfa, 0x21, 0x3d}, 0);
  // Five bytes are too few for a whole word, so only the bytewise loop runs. The key starts over
  // at the last byte: 0x6f ^ 0x37 = 0x58.
  EXPECT_EQ(hello, "\x7f\x9f\x4d\x51\x58");
}

TEST(MaskTest, PiecesMaskLikeTheWhole) {
  const MaskKey key = {0x12, 0x34, 0x56, 0x78};
  const std::string text = "a payload of more than two words, masked in pieces";
  std::string whole = text;
  Mask(whole.data(), whole.size(), key, 0);
  EXPECT_NE(whole, text);
  // The text has 50 bytes, six words and two more, so the splits cover every key rotation and, at
  // 0 and 50, an empty piece.
  for (size_t split = 0; split <= text.size(); ++split) {
    SCOPED_TRACE(split);
    std::string pieces = text;
    Mask(pieces.data(), split, key, 0);
    Mask(pieces.data() + split, pieces.size() - split, key, split);
    EXPECT_EQ(pieces, whole);
    Mask(pieces.data(), pieces.size(), key, 0);
    EXPECT_EQ(pieces, text);
  }
}

}  // namespace
}  // namespace tavrel::platform::websocket::internal
