/*
 * Checks each value type over a local variable: what Set stores and returns, and how String and
 * Get read it back. The failing inputs matter most, since the variable changes even when Set
 * reports an error.
 */
#include "base/flag/internal/values.h"

#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tavrel::base::flag {
namespace {

TEST(BoolValueTest, SpellingsAndFalseOnFailure) {
  bool b = false;
  boolValue value(&b);
  EXPECT_FALSE(value.Set("True"));
  EXPECT_TRUE(b);
  EXPECT_EQ(value.String(), "true");
  EXPECT_EQ(std::any_cast<bool>(value.Get()), true);
  // b is true at this point, so the false found next proves that the failed Set overwrote it.
  EXPECT_EQ(value.Set("yes").Text(), "parsing \"yes\": invalid syntax");
  EXPECT_FALSE(b);
  EXPECT_EQ(value.String(), "false");
  EXPECT_EQ(value.TypeDescription(), "bool");
  EXPECT_TRUE(value.IsBoolFlag());
}

TEST(IntValueTest, PrefixesUnderscoresAndFallbacks) {
  // "08" fails because a leading 0 selects octal, which has no digit 8, and "1e3" because
  // exponents are not read. Twenty nines exceed 64 bits and store the nearest bound.
  const struct {
    const char* text;
    int64_t stored;
    const char* error;
  } cases[] = {
      {"0x10", 16, ""},
      {"010", 8, ""},
      {"-1_000", -1000, ""},
      {"0b11", 3, ""},
      {"08", 0, "parsing \"08\": invalid syntax"},
      {"1e3", 0, "parsing \"1e3\": invalid syntax"},
      {"99999999999999999999", std::numeric_limits<int64_t>::max(),
       "parsing \"99999999999999999999\": value out of range"},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min(),
       "parsing \"-99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No case stores 7, so a Set that left the variable alone would be noticed.
    int64_t n = 7;
    intValue value(&n);
    EXPECT_EQ(value.Set(c.text).Text(), c.error);
    EXPECT_EQ(n, c.stored);
    EXPECT_EQ(value.String(), std::to_string(c.stored));
    // any_cast throws unless the stored type is exactly int64_t.
    EXPECT_EQ(std::any_cast<int64_t>(value.Get()), c.stored);
  }
  int64_t n = 0;
  EXPECT_EQ(intValue(&n).TypeDescription(), "int");
}

TEST(StringValueTest, StoresTextAsItIs) {
  std::string s = "old";
  stringValue value(&s);
  EXPECT_FALSE(value.Set(" new, text "));
  EXPECT_EQ(s, " new, text ");
  EXPECT_EQ(value.String(), " new, text ");
  EXPECT_EQ(std::any_cast<std::string>(value.Get()), " new, text ");
  EXPECT_EQ(value.TypeDescription(), "string");
}

TEST(StringListValueTest, CutAtEveryCommaUntrimmed) {
  const struct {
    const char* text;
    std::vector<std::string> list;
  } cases[] = {
      {"a,b", {"a", "b"}},         {"a,,b", {"a", "", "b"}}, {"", {""}},
      {" a , b ", {" a ", " b "}}, {",", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The old entry must be gone afterwards, which shows that Set replaces the list.
    std::vector<std::string> list = {"old"};
    stringListValue value(&list);
    EXPECT_FALSE(value.Set(c.text));
    EXPECT_EQ(list, c.list);
    // Joining gives back the exact input, spaces and empty entries included.
    EXPECT_EQ(value.String(), c.text);
    EXPECT_EQ(std::any_cast<std::vector<std::string>>(value.Get()), c.list);
  }
  std::vector<std::string> empty;
  // An empty list reads the same as a list with one empty entry, so String alone cannot tell them
  // apart.
  EXPECT_EQ(stringListValue(&empty).String(), "");
  EXPECT_EQ(stringListValue(&empty).TypeDescription(), "comma delimited string");
}

}  // namespace
}  // namespace tavrel::base::flag
