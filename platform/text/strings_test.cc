/*
 * Runs each text helper over a table of inputs and expected results. A mismatch does not stop the
 * loop, and the trace names the row it belongs to.
 */
#include "platform/text/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavrel::platform::text {
namespace {

using namespace std::string_view_literals;

// NUL and the bytes outside ASCII are no white space.
TEST(TrimSpaceTest, RemovesWhiteSpaceAtBothEndsOnly) {
  // The sv suffix keeps "\0a" two bytes long; as a plain literal it would be an empty view on both
  // sides and the row would prove nothing.
  const struct {
    std::string_view text, want;
  } cases[] = {
      {"", ""},           {" \t\n\v\f\r", ""},      {"a", "a"},
      {"  a b  ", "a b"}, {"\r\n9222\r\n", "9222"}, {"\0a"sv, "\0a"sv},
      {"a\xa0", "a\xa0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(TrimSpace(c.text), c.want);
  }
}

// The separator is a comma throughout, so "a=b=c" stays in one piece.
TEST(SplitTest, GivesOnePieceMoreThanSeparators) {
  const struct {
    std::string_view text;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {",", {"", ""}},
      {"a,,b,", {"a", "", "b", ""}},
      {"a=b=c", {"a=b=c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(Split(c.text, ','), c.want);
  }
}

// "@" and "`", "[" and "{" neighbour the letters in the code table; bytes outside ASCII compare
// as they are.
TEST(EqualFoldTest, IgnoresOnlyASCIICase) {
  // "@" (0x40) and "`" (0x60) differ by 0x20, just as "A" and "a" do, so folding by that bit alone
  // would wrongly match them. The same holds for 0xC9 and 0xE9.
  const struct {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},         {"data", "DATA", true},  {"Done", "dONE", true},
      {"data", "dat", false}, {"data", "date", false}, {"@", "`", false},
      {"[", "{", false},      {"\xc9", "\xe9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

// Both ends of the range -7 to 1000 are included, so 1001 and -8 are the nearest values refused.
// The twenty nines do not even fit an int64_t.
TEST(WholeNumberTest, ReadsOnlyWholeDecimalNumbersInRange) {
  const struct {
    std::string_view text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"1000", 1000},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"1x", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1001", std::nullopt},
      {"-8", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(WholeNumber(c.text, -7, 1000), c.want);
  }
  EXPECT_EQ(WholeNumber("-9223372036854775808"), std::numeric_limits<int64_t>::min());
}

// Zero with no digits asked for gives an empty text, and 0x12345 keeps its five digits although
// only two are asked for.
TEST(HexDigitsTest, PadsToTheWidthAndNeverCuts) {
  const struct {
    uint64_t value;
    int digits;
    std::string want;
  } cases[] = {
      {0, 0, ""},
      {0, 4, "0000"},
      {0x1F90, 4, "1F90"},
      {0xABC, 8, "00000ABC"},
      {0x12345, 2, "12345"},
      {~uint64_t{0}, 1, "FFFFFFFFFFFFFFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(HexDigits(c.value, c.digits), c.want);
  }
}

}  // namespace
}  // namespace tavrel::platform::text
