/*
 * Runs the NAL unit functions on short byte strings written out by hand, mostly as tables of named
 * cases. Literals with zero bytes carry the s suffix, without which they would end at the first
 * zero.
 */
#include "encoder/h264/nal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::encoder::h264 {
namespace {

using namespace std::string_literals;

TEST(SplitAnnexB, FindsTheUnitsAfterShortAndLongStartCodes) {
  struct Case {
    std::string name;
    std::string stream;
    std::vector<std::string> want;
  } cases[] = {
      {"long then short",
       "\0\0\0\1\x67sps\0\0\1\x68pps\0\0\1\x65idr"s,
       {"\x67sps", "\x68pps", "\x65idr"}},
      {"bytes before the first start code", "junk\0\0\1\x09\xf0"s, {"\x09\xf0"}},
      {"trailing zeros", "\0\0\1\x41one\0\0\0\0\0\1\x41two\0\0"s, {"\x41one", "\x41two"}},
      {"empty units", "\0\0\1\0\0\1\x41x\0\0\1"s, {"\x41x"}},
      {"no start code", "\x41x", {}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string_view> units = SplitAnnexB(c.stream);
    // The views are copied into strings to compare with want; they point into c.stream, which
    // outlives them.
    EXPECT_EQ(std::vector<std::string>(units.begin(), units.end()), c.want);
  }
}

TEST(AnnexBToLengthPrefixed, PutsEachUnitsSizeInFourBytesBeforeIt) {
  // With its header byte the second unit is 301 bytes, hence the size 00 00 01 2d.
  const std::string big(300, 'b');
  EXPECT_EQ(AnnexBToLengthPrefixed("\0\0\0\1\x67s\0\0\1\x65"s + big),
            "\0\0\0\2\x67s\0\0\x01\x2d\x65"s + big);
}

TEST(SplitLengthPrefixed, ReadsSizesOfOneTwoAndFourBytes) {
  const std::string big(300, 'b');
  for (int lengthSize : {1, 2, 4}) {
    SCOPED_TRACE(lengthSize);
    // A 301-byte unit does not fit a 1-byte size, so that round uses a 4-byte one.
    const std::string second = lengthSize == 1 ? "\x41two" : "\x41" + big;
    std::string sample;
    AppendLengthPrefixed(sample, "\x65one", lengthSize);
    AppendLengthPrefixed(sample, second, lengthSize);
    // The first unit has 4 bytes and each unit adds one size field: with 2-byte sizes, 4 + 301 + 4
    // = 309.
    EXPECT_EQ(sample.size(), 4 + second.size() + 2 * lengthSize);
    platform::Result<std::vector<std::string_view>> units = SplitLengthPrefixed(sample, lengthSize);
    ASSERT_TRUE(units.ok()) << units.error().Text();
    EXPECT_EQ(*units, (std::vector<std::string_view>{"\x65one", second}));
  }
}

TEST(SplitLengthPrefixed, FailsOnSizesOutOfRange) {
  // The first case claims 5 bytes where 4 remain. In the Annex B case the first start code reads
  // as size 1 and takes the 65; the next four bytes, 00 00 01 41, then read as size 321 with
  // nothing left.
  struct Case {
    std::string name;
    std::string sample;
  } cases[] = {
      {"past the end", "\0\0\0\5\x65"s + "abc"},
      {"size cut short", "\0\0\0\1\x65\0\0"s},
      {"empty unit", "\0\0\0\0"s},
      {"Annex B", "\0\0\0\1\x65\0\0\1\x41"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(SplitLengthPrefixed(c.sample, 4).ok());
  }
}

TEST(RawPayload, DropsEmulationPreventionBytes) {
  // The second case shows the zero count restarting after a dropped 03, and the third that a
  // single zero before 03 does not make it droppable.
  struct Case {
    std::string nal;
    std::string want;
  } cases[] = {
      {"\x67\0\0\3\1"s, "\x67\0\0\1"s},
      {"\0\0\3\0\0\3\3"s, "\0\0\0\0\3"s},
      {"\0\3\0\0\3"s, "\0\3\0\0"s},
      {"\0\0\0\3"s, "\0\0\0"s},
      {"abc", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.nal));
    EXPECT_EQ(RawPayload(c.nal), c.want);
  }
}

TEST(NalType, IsTheLowFiveBits) {
  // 0x67 is 011 00111 in binary: the top three bits are masked off and 7 remains.
  EXPECT_EQ(NalType("\x67"), kNalSps);
  EXPECT_EQ(NalType("\x68"), kNalPps);
  EXPECT_EQ(NalType("\x65"), kNalIdr);
  EXPECT_EQ(NalType("\x09"), kNalAud);
  EXPECT_EQ(NalType(""), 0);
}

}  // namespace
}  // namespace tavrel::encoder::h264
