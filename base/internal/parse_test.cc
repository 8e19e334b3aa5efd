/*
 * Pins down the parser's contract by calling ParseInt, ParseUint and ParseBool with literal texts
 * and comparing both halves of the result, the value and the error. The value is checked on
 * failures too, because callers may store the fallback. The helpers syntax and range build the
 * expected messages, so each case gives just the quoted text.
 */
#include "base/internal/parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tavrel::base::internal {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The caller passes the text with its quotes already on, as in "\"08\"".
std::string syntax(const std::string& quoted) { return "parsing " + quoted + ": invalid syntax"; }
std::string range(const std::string& quoted) {
  return "parsing " + quoted + ": value out of range";
}

struct IntCase {
  const char* text;
  int base;
  int64_t value;
  std::string error;
};

TEST(ParseIntTest, PrefixesUnderscoresSignsAndBounds) {
  // In base 0 a leading "0" selects octal, so "017" is 15 and "08" fails on the digit 8; in base
  // 10 the same zero means nothing and "010" is 10. "0_7" passes because the bare "0" counts as a
  // prefix, which an underscore may follow.
  const IntCase cases[] = {
      {"0", 0, 0, ""},
      {"42", 0, 42, ""},
      {"+42", 0, 42, ""},
      {"-42", 0, -42, ""},
      {"0x1F", 0, 31, ""},
      {"0X1f", 0, 31, ""},
      {"0o17", 0, 15, ""},
      {"0O17", 0, 15, ""},
      {"017", 0, 15, ""},
      {"0b101", 0, 5, ""},
      {"0B101", 0, 5, ""},
      {"1_000", 0, 1000, ""},
      {"0x_ff", 0, 255, ""},
      {"0_7", 0, 7, ""},
      {"-1_0", 0, -10, ""},
      {"1__0", 0, 0, syntax("\"1__0\"")},
      {"_10", 0, 0, syntax("\"_10\"")},
      {"10_", 0, 0, syntax("\"10_\"")},
      {"08", 0, 0, syntax("\"08\"")},
      {"0x", 0, 0, syntax("\"0x\"")},
      {"0xg", 0, 0, syntax("\"0xg\"")},
      {"1e3", 0, 0, syntax("\"1e3\"")},
      {"yes", 0, 0, syntax("\"yes\"")},
      {"", 0, 0, syntax("\"\"")},
      {"-", 0, 0, syntax("\"-\"")},
      {" 1", 0, 0, syntax("\" 1\"")},
      {"9223372036854775807", 0, kMax, ""},
      {"-9223372036854775808", 0, kMin, ""},
      {"9223372036854775808", 0, kMax, range("\"9223372036854775808\"")},
      {"-9223372036854775809", 0, kMin, range("\"-9223372036854775809\"")},
      {"99999999999999999999", 0, kMax, range("\"99999999999999999999\"")},
      {"-99999999999999999999", 0, kMin, range("\"-99999999999999999999\"")},
      {"0x10", 10, 0, syntax("\"0x10\"")},
      {"010", 10, 10, ""},
      {"1_0", 10, 0, syntax("\"1_0\"")},
      {"-7f", 16, -127, ""},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" base " << c.base);
    const Parsed<int64_t> parsed = ParseInt(c.text, c.base, 64);
    EXPECT_EQ(parsed.value, c.value);
    // A successful parse must give an error whose text is empty, hence the "" in the table.
    EXPECT_EQ(parsed.error.Text(), c.error);
  }
}

TEST(ParseIntTest, BitSizeBoundsTheResult) {
  EXPECT_EQ(ParseInt("7fffffff", 16, 32).value, 0x7fffffff);
  // One above the largest signed 32-bit number, so the value is clamped to 2147483647 rather than
  // wrapping.
  const Parsed<int64_t> over = ParseInt("80000000", 16, 32);
  EXPECT_EQ(over.value, 0x7fffffff);
  EXPECT_EQ(over.error.Text(), range("\"80000000\""));
  // The negative range reaches one further, so the magnitude that overflowed above fits here. The
  // LL suffix matters: with a 32-bit int, 0x80000000 is unsigned and its negation would be
  // positive.
  EXPECT_EQ(ParseInt("-80000000", 16, 32).value, -0x80000000LL);
  EXPECT_FALSE(ParseInt("-80000000", 16, 32).error);
}

TEST(ParseUintTest, NoSignAndTheUnsignedBound) {
  EXPECT_EQ(ParseUint("18446744073709551615", 10, 64).value, std::numeric_limits<uint64_t>::max());
  const Parsed<uint64_t> over = ParseUint("18446744073709551616", 10, 64);
  EXPECT_EQ(over.value, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(over.error.Text(), range("\"18446744073709551616\""));
  // A sign is malformed text for ParseUint, not a number out of range.
  EXPECT_EQ(ParseUint("-1", 10, 64).error.Text(), syntax("\"-1\""));
  // Eight bits hold at most 255, so 256 yields that bound.
  EXPECT_EQ(ParseUint("256", 10, 8).value, 255u);
}

TEST(ParseBoolTest, TheTwelveSpellings) {
  for (const char* text : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(text);
    const Parsed<bool> parsed = ParseBool(text);
    EXPECT_TRUE(parsed.value);
    EXPECT_FALSE(parsed.error);
  }
  for (const char* text : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(text);
    const Parsed<bool> parsed = ParseBool(text);
    EXPECT_FALSE(parsed.value);
    EXPECT_FALSE(parsed.error);
  }
  // The accepted spellings are a fixed list, not a case-blind match: "tRUE" fails although "TRUE"
  // and "True" pass.
  for (const char* text : {"yes", "tRUE", "", "2", "no"}) {
    SCOPED_TRACE(text);
    const Parsed<bool> parsed = ParseBool(text);
    EXPECT_FALSE(parsed.value);
    EXPECT_EQ(parsed.error.Text(), syntax(std::string("\"") + text + "\""));
  }
}

}  // namespace
}  // namespace tavrel::base::internal
