/*
 * Runs tables of mangled names through the demanglers of the three versions and compares the
 * results byte for byte. The fixture fills version 3's escape table before each of its tests, and
 * expectAll applies one demangler to one table. Malformed names must come back unchanged, so their
 * rows hold the same text twice. The last test checks the hexadecimal parser by itself, without
 * the fixture.
 */
#include "base/demangle/demangle.h"

#include <gtest/gtest.h>

#include <string>

#include "base/demangle/internal/runes.h"

namespace tavrel::base::demangle {
namespace {

struct Case {
  std::string input;
  std::string want;
};

// Before StartUp the escape table holds only zeros, so V3Demangle would take "_1" for malformed
// and return the name unchanged. Repeating StartUp writes the same entries again.
class DemangleTest : public testing::Test {
 protected:
  void SetUp() override { StartUp(); }
};

void expectAll(std::string (*demangle)(std::string_view), const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(demangle(c.input), c.want);
  }
}

TEST_F(DemangleTest, V3EscapesAndMalformedInputUnchanged) {
  // A sign counts as one of the digits: "_x+4" is 4, and "_x-1" is -1, which is written as U+FFFD.
  // The last input has 202 characters, more than the 32-byte stack buffer, so it takes the heap
  // path.
  expectAll(V3Demangle, {
                            {"tavrel3_1base_1flag", "tavrel3/base/flag"},
                            {"a_bb", "a b"},
                            {"_x41", "A"},
                            {"x_u00e9y", "x\u00e9y"},
                            {"_U0001F600", "\U0001F600"},
                            {"__", "_"},
                            {"_0_2_3_4_5_6_7_8_9_a_c", ".*,{}[]()\";"},
                            {"no underscore here", "no underscore here"},
                            {"trailing_", "trailing_"},
                            {"bad_zcode", "bad_zcode"},
                            {"caps_A", "caps_A"},
                            {"hex_x4g", "hex_x4g"},
                            {"short_x4", "short_x4"},
                            {"short_u00e", "short_u00e"},
                            {"big_UFFFFFFFF", "big_UFFFFFFFF"},
                            {"_x+4", "\x04"},
                            {"sur_ud800", "sur\uFFFD"},
                            {"neg_x-1", "neg\uFFFD"},
                            {"hi\xe9_1", "hi\xe9/"},
                            {std::string(40, 'a') + "_1" + std::string(160, 'b'),
                             std::string(40, 'a') + "/" + std::string(160, 'b')},
                        });
}

TEST_F(DemangleTest, V2EscapesAndLatinOneBytes) {
  // In "...z2f" no escape starts at the first dot, so it is copied and the one at the second dot
  // decodes.
  expectAll(V2Demangle, {
                            {"tavrel3..z2fbase..z2fflag", "tavrel3/base/flag"},
                            {"caf..u00e9", "caf\u00e9"},
                            {"..U0001F600", "\U0001F600"},
                            {"...z2f", "./"},
                            {"a.b", "a.b"},
                            {"hi\xe9", "hi\u00e9"},
                            {"fffd..ufffd\xe9", "fffd..ufffd\xe9"},
                            {"bad..zg1", "bad..zg1"},
                            {"end..z", "end..z"},
                            {"end..z2", "end..z2"},
                            {"..q41", "..q41"},
                            {"sur..ud800", "sur\uFFFD"},
                        });
}

TEST_F(DemangleTest, V1EveryUnderscoreIsASlash) {
  // Version 1 loses information: the underscore of my_pkg turns into a slash too.
  expectAll(V1Demangle, {{"tavrel3_base_flag", "tavrel3/base/flag"},
                         {"tavrel3_my_pkg", "tavrel3/my/pkg"},
                         {"nounderscore", "nounderscore"}});
}

TEST_F(DemangleTest, PackagePathByPrefix) {
  EXPECT_TRUE(HasMangledPackagePath("tavrel3_1base"));
  EXPECT_TRUE(HasMangledPackagePath("tavrel3..z2fbase"));
  EXPECT_TRUE(HasMangledPackagePath("tavrel3_base"));
  EXPECT_FALSE(HasMangledPackagePath("tavrel3/base"));
  EXPECT_FALSE(HasMangledPackagePath("main"));
  // "tavrel3_" also begins every version 3 name, so it must be tested last. A name with no known
  // prefix still goes through version 1.
  expectAll(DemanglePackagePath, {
                                     {"tavrel3_1my_x5fpkg.F", "tavrel3/my_pkg.F"},
                                     {"tavrel3..z2fmy_pkg.F", "tavrel3/my_pkg.F"},
                                     {"tavrel3_my_pkg.F", "tavrel3/my/pkg.F"},
                                     {"other_name", "other/name"},
                                 });
}

TEST_F(DemangleTest, VersionsTwoAndThreeDifferOnHighBytesAndOnAnEscapedReplacementChar) {
  EXPECT_EQ(V3Demangle("p_1\xe9"), "p/\xe9");
  EXPECT_EQ(V2Demangle("p..z2f\xe9"), "p/\u00e9");
  EXPECT_EQ(V3Demangle("p_1_ufffd"), "p/\uFFFD");
  // Version 2 uses U+FFFD as its mark for bad digits, so it cannot accept an escaped one.
  EXPECT_EQ(V2Demangle("p..z2f..ufffd"), "p..z2f..ufffd");
}

TEST(HexDigitsToRuneTest, SignedThirtyTwoBitHexOrReplacementChar) {
  // 7fffffff is the largest value that fits; 80000000 overflows. A sign is accepted, a "0x" prefix
  // is not.
  const struct {
    const char* digits;
    int32_t want;
  } cases[] = {
      {"41", 0x41},         {"+41", 0x41},  {"-1", -1},   {"7fffffff", 0x7fffffff},
      {"80000000", 0xFFFD}, {"4g", 0xFFFD}, {"", 0xFFFD}, {"0x41", 0xFFFD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digits);
    EXPECT_EQ(internal::hexDigitsToRune(c.digits), c.want);
  }
}

}  // namespace
}  // namespace tavrel::base::demangle
