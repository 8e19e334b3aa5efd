#include "platform/text/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavrel::platform::text {
namespace {

using namespace std::string_view_literals;

TEST(TrimSpaceTest, RemovesWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string_view text, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"a", "a"},
      {"  a b  ", "a b"},
      {"\r\n9222\r\n", "9222"},
      {"\0a"sv, "\0a"sv},  // NUL is not white space
      {"a\xa0", "a\xa0"},  // nor is any byte outside ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(TrimSpace(c.text), c.want);
  }
}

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

TEST(EqualFoldTest, IgnoresOnlyASCIICase) {
  const struct {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"data", "DATA", true},
      {"Done", "dONE", true},
      {"data", "dat", false},
      {"data", "date", false},
      {"@", "`", false},        // neighbours of the letters in the code table
      {"[", "{", false},
      {"\xc9", "\xe9", false},  // bytes outside ASCII compare as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace tavrel::platform::text
