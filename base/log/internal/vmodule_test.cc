/*
 * Checks the glob, the classification of patterns, the names they are compared with, and the
 * parsing and formatting of vmodule texts. The matcher in use is held against definitionMatch, a
 * slow recursive one, first on a hand-written table that pins both and then on every short pair
 * over a small alphabet; long names go to the matcher in use alone. Rows of the tables are named
 * with SCOPED_TRACE, so that a failure tells which input caused it.
 */
#include "base/log/internal/vmodule.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text/format.h"

namespace tavrel::base::log::internal {
namespace {

using platform::Sprintf;

// The glob as its definition reads, one step at a time: exponential on some patterns, so only
// for short texts.
bool definitionMatch(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  // Only stars can match the empty rest of a name. Returning here also keeps name[0] below within
  // bounds.
  if (name.empty()) return pattern.find_first_not_of('*') == std::string_view::npos;
  if (pattern[0] == '*') {
    if (pattern.size() == 1) return true;
    // The star takes i bytes, from none up to all but the last. Taking the whole name needs no
    // try: the rest would then have to be all stars, and such a rest already matches at i = 0.
    for (size_t i = 0; i < name.size(); ++i) {
      if (definitionMatch(pattern.substr(1), name.substr(i))) return true;
    }
    return false;
  }
  if (pattern[0] == '?' || pattern[0] == name[0]) {
    return definitionMatch(pattern.substr(1), name.substr(1));
  }
  return false;
}

TEST(GlobTest, Table) {
  const struct {
    std::string_view pattern, name;
    bool match;
  } kCases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"**", "", true},
      {"*?", "", false},
      {"a", "", false},
      {"fixture*", "fixture", true},
      {"fixture*", "fixtures", true},
      {"*ture", "fixture", true},
      {"f*x*e", "fixture", true},
      {"f?x", "fix", true},
      {"f?x", "fx", false},
      {"a?b", "a/b", true},
      {"a*b", "a/x/y/b", true},
      {"[ab]", "a", false},
      {"[ab]", "[ab]", true},
      {"a\\*", "a\\x", true},
      {"a\\*", "a*", false},
      {"Fixture", "fixture", false},
      {"fix", "fixture", false},
      {"*a*b*c*d*e", "xaxbxcxdxe", true},
      {"*a*b*c*d*e", "xaxbxcxdx", false},
      {"a*a*a*a*b", "aaaaaaaaaaaaaaaa", false},
      {"*x*", "*", false},
      {"*", "*", true},
      {"?*", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Sprintf("%q against %q", c.pattern, c.name));
    EXPECT_EQ(filepathMatchCPPCompatible(c.pattern, c.name), c.match);
    // The reference is checked against the same expected values, so that the exhaustive comparison
    // below does not rest on an untested definition.
    EXPECT_EQ(definitionMatch(c.pattern, c.name), c.match);
  }
}

// Every pattern and name up to four bytes over a small alphabet, against the definition.
TEST(GlobTest, AgreesWithTheDefinition) {
  // Names may hold "*" too, which a pattern's star must still treat as a byte to absorb. Five
  // pattern bytes give 1 + 5 + 25 + 125 + 625 = 781 patterns and four name bytes give 341 names,
  // about 266,000 pairs.
  constexpr std::string_view kPatternBytes = "ab*?/";
  constexpr std::string_view kNameBytes = "ab*/";
  auto texts = [](std::string_view alphabet, size_t maxLength) {
    std::vector<std::string> all = {""};
    // The vector grows while it is walked, so the loop goes by index and reads the size anew each
    // time; iterators would be invalidated by push_back. Texts of maxLength are not extended,
    // which ends the growth.
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].size() == maxLength) continue;
      for (char c : alphabet) all.push_back(all[i] + c);
    }
    return all;
  };
  const std::vector<std::string> patterns = texts(kPatternBytes, 4), names = texts(kNameBytes, 4);
  for (const std::string& pattern : patterns) {
    for (const std::string& name : names) {
      ASSERT_EQ(filepathMatchCPPCompatible(pattern, name), definitionMatch(pattern, name))
          << Sprintf("%q against %q", pattern, name);
    }
  }
}

// The definition tries every split for each star: on this pair it would take longer than the
// test's time limit.
TEST(GlobTest, ManyStarsOnALongNameFinish) {
  // The two patterns differ only in their last byte. Without a "b" in the name, the last star has
  // to try every length before the match fails; with "a", it moves on until the final "a" falls on
  // the name's last byte.
  const std::string name(5000, 'a');
  EXPECT_FALSE(filepathMatchCPPCompatible("a*a*a*a*a*a*a*a*a*a*a*a*b", name));
  EXPECT_TRUE(filepathMatchCPPCompatible("a*a*a*a*a*a*a*a*a*a*a*a*a", name));
}

TEST(ModulePatternTest, LiteralAndFull) {
  const struct {
    std::string_view pattern;
    bool literal, full;
  } kCases[] = {
      {"fixture", true, false}, {"base/log/x", true, true},   {"fix*", false, false},
      {"f?x", false, false},    {"a[b", false, false},        {"a]b", false, false},
      {"a\\b", false, false},   {"tavrel3/*/x", false, true}, {"", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(isLiteral(c.pattern), c.literal);
    EXPECT_EQ(isFull(c.pattern), c.full);
  }
}

TEST(ModulePatternTest, Match) {
  constexpr std::string_view kFull = "tavrel3/base/log/testdata/one/fixture";
  const struct {
    std::string_view pattern;
    bool match;
  } kCases[] = {
      {"fixture", true},
      {"fixture.cc", false},
      {"fix", false},
      {"fix*", true},
      {"tavrel3/base/log/testdata/one/fixture", true},
      {"base/log/testdata/one/fixture", false},
      {"tavrel3/base/*/fixture", true},
      {"tavrel3/*", true},
      {"*/one/fixture", true},
      {"tavrel3/base/log/testdata/one/fixture*", true},
      {"one/fixture", false},
      {"tavrel3/base/log/testdata/?ne/fixture", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pattern);
    // The flags are derived as parseVModule derives them; match trusts them and does not look at
    // the pattern again.
    const modulePat p{std::string(c.pattern), isLiteral(c.pattern), isFull(c.pattern), 1};
    EXPECT_EQ(p.match(kFull, baseName(kFull)), c.match);
  }
}

// One ".cc" at most is removed, and other extensions stay, so a header keeps its ".h" in the name
// that patterns see.
TEST(ModulePatternTest, Names) {
  EXPECT_EQ(fullName("base/log/testdata/one/fixture.cc"), "tavrel3/base/log/testdata/one/fixture");
  EXPECT_EQ(fullName("base/log/verbose.h"), "tavrel3/base/log/verbose.h");
  EXPECT_EQ(fullName("x.cc.cc"), "tavrel3/x.cc");
  EXPECT_EQ(baseName("tavrel3/base/log/x"), "x");
  EXPECT_EQ(baseName("x"), "x");
}

// Formatting gives back the order of the entries but not the exact text: empty pieces vanish and
// "+3" becomes "3". Spaces before the "=" are part of the pattern and are kept.
TEST(ParseVModuleTest, GoodTexts) {
  const struct {
    std::string_view text, formatted;
  } kCases[] = {
      {"", ""},
      {",", ""},
      {",,", ""},
      {"a=1", "a=1"},
      {"b=2,a=1", "b=2,a=1"},
      {"a=1,,b=-2,", "a=1,b=-2"},
      {"a=+3", "a=3"},
      {"A*=0", "A*=0"},
      {" a =1", " a =1"},
      {"x=4294967297", "x=1"},  // the low 32 bits
      {"x=-2147483649", "x=2147483647"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const platform::Result<std::vector<modulePat>> patterns = parseVModule(c.text);
    ASSERT_TRUE(patterns.ok()) << patterns.error().Text();
    EXPECT_EQ(formatVModule(*patterns), c.formatted);
  }
}

TEST(ParseVModuleTest, PatternFields) {
  const platform::Result<std::vector<modulePat>> patterns = parseVModule("a/b=1,c?=2");
  ASSERT_TRUE(patterns.ok());
  ASSERT_EQ(patterns->size(), 2u);
  EXPECT_TRUE((*patterns)[0].literal);
  EXPECT_TRUE((*patterns)[0].full);
  EXPECT_FALSE((*patterns)[1].literal);
  EXPECT_FALSE((*patterns)[1].full);
  EXPECT_EQ((*patterns)[1].level, 2);
}

// Spaces around the number, a base prefix and digit separators are all refused. In "a=1,b" the
// good first entry does not save the text.
TEST(ParseVModuleTest, BadTexts) {
  constexpr std::string_view kBad[] = {"=1",  "a=",   "a=1=2", "a",     "a= 1", "a=1 ",
                                       "a=x", "a=1x", "a=1,b", "a=0x1", "a=1_0"};
  for (std::string_view text : kBad) {
    SCOPED_TRACE(text);
    const platform::Result<std::vector<modulePat>> patterns = parseVModule(text);
    ASSERT_FALSE(patterns.ok());
    EXPECT_EQ(patterns.error().Text(), "syntax error: expect comma-separated list of filename=N");
  }
}

}  // namespace
}  // namespace tavrel::base::log::internal
