/*
 * Builds OBUs byte by byte and checks that parsing, adding a size and filtering give the expected
 * bytes. The obu helper is a second writer of the format, independent of the code under test, so
 * WithSize and BlockPayload are compared with bytes they did not make themselves.
 */
#include "encoder/av1/obu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::encoder::av1 {
namespace {

// An OBU of type with payload, its size field written when sized (as leb128, in extra bytes when
// asked: a value may be padded with continuation bytes), and an extension byte when extended.
std::string obu(int type, std::string_view payload, bool sized = true, bool extended = false,
                int sizeBytes = 0) {
  // Type 6 with a size gives 6 << 3 | 2 = 0x32, the byte that several of the malformed units below
  // start with.
  std::string out(1, static_cast<char>(type << 3 | (extended ? 4 : 0) | (sized ? 2 : 0)));
  if (extended) out.push_back('\x28');
  if (sized) {
    uint64_t size = payload.size();
    // The shortest form is one byte, or two from 128 on, which is enough for payloads below 16384
    // bytes; sizeBytes can only lengthen it.
    const int bytes = std::max(sizeBytes, 1 + (payload.size() >= 128 ? 1 : 0));
    for (int i = 0; i < bytes; ++i, size >>= 7) {
      // All but the last byte carry the continuation bit: 4 in three bytes is 0x84 0x80 0x00.
      out.push_back(static_cast<char>((size & 0x7f) | (i + 1 < bytes ? 0x80 : 0)));
    }
  }
  return out + std::string(payload);
}

TEST(ParseObus, ReadsTypesHeadersAndPayloads) {
  const std::string big(200, 'b');
  const std::vector<std::string> units = {
      obu(kObuTemporalDelimiter, ""), obu(kObuSequenceHeader, "seq"), obu(6, big, true, true),
      obu(5, "meta", true, false, 3), obu(6, "last, unsized", false),
  };
  std::string tu;
  for (const std::string& u : units) tu += u;
  platform::Result<std::vector<Obu>> obus = ParseObus(tu);
  ASSERT_TRUE(obus.ok()) << obus.error().Text();
  const std::vector<std::pair<int, std::string>> want = {{kObuTemporalDelimiter, ""},
                                                         {kObuSequenceHeader, "seq"},
                                                         {6, big},
                                                         {5, "meta"},
                                                         {6, "last, unsized"}};
  ASSERT_EQ(obus->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*obus)[i].type, want[i].first);
    EXPECT_EQ((*obus)[i].payload, want[i].second);
    EXPECT_EQ((*obus)[i].bytes, units[i]);
    // Only the unit at index 2 was built with an extension byte.
    EXPECT_EQ((*obus)[i].header, units[i].substr(0, i == 2 ? 2 : 1));
  }
}

TEST(ParseObus, FailsOnMalformedUnits) {
  // The unit cut to four bytes claims 3 payload bytes and has 2. Eight continuation bytes use up
  // the reader's limit, so the ninth size byte is not reached. The value above 32 bits is 0x10 <<
  // 28 = 2^32, one more than the largest accepted.
  struct Case {
    std::string name;
    std::string tu;
  } cases[] = {
      {"forbidden bit", "\x92\x00"},
      {"size past the end", obu(6, "abc").substr(0, 4)},
      {"size without its end", std::string("\x32\x80\x80", 3)},
      {"size of nine bytes", "\x32" + std::string(8, '\x80') + "\x01"},
      {"size above 32 bits", std::string("\x32\x80\x80\x80\x80\x10", 6)},
      {"extension byte missing", "\x36"},
      {"size missing", "\x32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseObus(c.tu).ok());
    EXPECT_FALSE(BlockPayload(c.tu).ok());
  }
}

TEST(WithSize, GivesAnUnsizedObuItsSize) {
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "with extension" : "plain");
    // A length of 300 needs a two-byte size, and the extended pass shows that the size goes in
    // after the extension byte.
    const std::string big(300, 'p');
    const std::string unsized = obu(kObuSequenceHeader, big, false, extended);
    platform::Result<std::vector<Obu>> obus = ParseObus(unsized);
    ASSERT_TRUE(obus.ok());
    EXPECT_EQ(WithSize((*obus)[0]), obu(kObuSequenceHeader, big, true, extended));
  }
}

TEST(BlockPayload, DropsTemporalDelimitersTileListsAndPadding) {
  const std::string kept = obu(kObuSequenceHeader, "seq") + obu(5, "meta") + obu(6, "frame");
  // The unsized padding has to stand last, since its payload runs to the end of the unit.
  const std::string tu = obu(kObuTemporalDelimiter, "") + obu(kObuSequenceHeader, "seq") +
                         obu(kObuPadding, "pad") + obu(5, "meta") + obu(kObuTileList, "tl") +
                         obu(6, "frame") + obu(kObuPadding, "end", false);
  platform::Result<std::string> payload = BlockPayload(tu);
  ASSERT_TRUE(payload.ok()) << payload.error().Text();
  EXPECT_EQ(*payload, kept);
}

}  // namespace
}  // namespace tavrel::encoder::av1
