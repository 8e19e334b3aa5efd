/*
 * Packs strings of '0' and '1' into bytes and checks the values BitReader takes from them, the
 * position it stops at and that a failed reader stays failed.
 */
#include "encoder/media/bit_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::encoder::media {
namespace {

// The bytes of a string of '0' and '1' characters, padded with zero bits.
std::string bytesOf(std::string_view bits) {
  // Rounds up to whole bytes: "1010" becomes one byte whose four padding bits can still be read.
  std::string out((bits.size() + 7) / 8, '\0');
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] == '1') out[i / 8] = static_cast<char>(out[i / 8] | 0x80 >> (i % 8));
  }
  return out;
}

TEST(BitReader, ReadsFieldsMostSignificantBitFirst) {
  // 16 bits in all; the 8-bit field starts at bit 3 and so crosses into the second byte.
  BitReader r(
      bytesOf("101"
              "00000001"
              "1"
              "0110"));
  EXPECT_EQ(r.Bits(3), 5u);
  EXPECT_EQ(r.Bits(8), 1u);
  EXPECT_TRUE(r.Flag());
  EXPECT_EQ(r.Bits(4), 6u);
  EXPECT_EQ(r.Position(), 16u);
  EXPECT_FALSE(r.Failed());
}

TEST(BitReader, ReadsExpGolombCodes) {
  struct Case {
    std::string bits;
    uint64_t want;
  } cases[] = {
      {"1", 0},
      {"010", 1},
      {"011", 2},
      {"00100", 3},
      {"00111", 6},
      {"0001000", 7},
      {std::string(31, '0') + "1" + std::string(31, '1'), (uint64_t{1} << 32) - 2},
  };
  // The last case is the longest code accepted: 31 zeros give 2^31 - 1 + (2^31 - 1) = 2^32 - 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    BitReader r(bytesOf(c.bits));
    EXPECT_EQ(r.ExpGolomb(), c.want);
    EXPECT_EQ(r.Position(), c.bits.size());
    EXPECT_FALSE(r.Failed());
  }
}

TEST(BitReader, FailsPastTheEndAndOnCodesTooLong) {
  struct Case {
    std::string name;
    std::string bytes;
    bool golomb;
    int bits;
  } cases[] = {
      {"field past the end", bytesOf("1010"), false, 9},
      {"nothing to read", "", false, 1},
      {"code past the end", bytesOf("00000001"), true, 0},
      {"code of zeros only", std::string(2, '\0'), true, 0},
      {"32 leading zeros", bytesOf(std::string(32, '0') + "1" + std::string(32, '0')), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitReader r(c.bytes);
    EXPECT_EQ(c.golomb ? r.ExpGolomb() : r.Bits(c.bits), 0u);
    EXPECT_TRUE(r.Failed());
    // After "field past the end" the position is still 0 and the first bit is 1, so a 0 here shows
    // that the failure sticks.
    EXPECT_EQ(r.Bits(1), 0u);
  }
}

}  // namespace
}  // namespace tavrel::encoder::media
