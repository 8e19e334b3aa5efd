/*
 * Checks the parsing of single locations, then a list that is set, printed and matched, and last
 * the list shared by the process. The list tests use their own traceLocations objects, so only the
 * last test touches shared state, and it clears that again.
 */
#include "base/log/internal/trace_location.h"

#include <gtest/gtest.h>

namespace tavrel::base::log::internal {
namespace {

// The file part needs just a "." somewhere, so "." alone passes. The twenty-digit number exceeds
// the 64-bit maximum of about 9.2e18 and counts as a syntax error.
TEST(TraceLocationTest, Parse) {
  const struct {
    std::string_view text;
    std::string_view error;  // empty: parses
    std::string_view file;
    int64_t line;
  } kCases[] = {
      {"fixture.cc:12", "", "fixture.cc", 12},
      {"dir/fixture.cc:0", "", "dir/fixture.cc", 0},
      {"a.b:+7", "", "a.b", 7},
      {".:1", "", ".", 1},
      {"fixture.cc:-1", "negative value for line", "", 0},
      {"fixture:12", "syntax error: expect file:234", "", 0},
      {"fixture.cc", "syntax error: expect file:234", "", 0},
      {"fixture.cc:", "syntax error: expect file:234", "", 0},
      {"fixture.cc:1:2", "syntax error: expect file:234", "", 0},
      {"fixture.cc: 1", "syntax error: expect file:234", "", 0},
      {"fixture.cc:x", "syntax error: expect file:234", "", 0},
      {"fixture.cc:99999999999999999999", "syntax error: expect file:234", "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const platform::Result<traceLocation> location = parseTraceLocation(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(location.ok());
      EXPECT_EQ(location.error().Text(), c.error);
      // A failed result holds no location, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(location.ok()) << location.error().Text();
    EXPECT_EQ(location->file, c.file);
    EXPECT_EQ(location->line, c.line);
  }
}

TEST(TraceLocationTest, SetStringAndMatch) {
  traceLocations locations;
  EXPECT_FALSE(locations.match("base/log/fixture.cc", 12));
  // The doubled and the trailing comma give empty pieces; String then shows the list without them.
  ASSERT_FALSE(locations.Set("fixture.cc:12,,other.cc:3,"));
  EXPECT_EQ(locations.String(), "fixture.cc:12,other.cc:3");
  // The base name has to be equal as a whole: "xfixture.cc" ends in "fixture.cc" and still does
  // not match.
  const struct {
    std::string_view file;
    int64_t line;
    bool match;
  } kCases[] = {
      {"base/log/fixture.cc", 12, true}, {"fixture.cc", 12, true},
      {"a/b/other.cc", 3, true},         {"base/log/fixture.cc", 13, false},
      {"base/log/fixture.h", 12, false}, {"base/log/xfixture.cc", 12, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(locations.match(c.file, c.line), c.match);
  }
}

TEST(TraceLocationTest, EntryWithADirectoryNeverMatches) {
  traceLocations locations;
  ASSERT_FALSE(locations.Set("log/fixture.cc:12"));
  EXPECT_FALSE(locations.match("base/log/fixture.cc", 12));
  // Even the very path of the entry fails, because it is reduced to "fixture.cc" before the
  // comparison.
  EXPECT_FALSE(locations.match("log/fixture.cc", 12));
}

TEST(TraceLocationTest, BadEntryKeepsTheList) {
  traceLocations locations;
  ASSERT_FALSE(locations.Set("fixture.cc:12"));
  // The first piece is valid and the second lacks a "."; other.cc:1 must not get into the list on
  // the way to the error.
  const platform::Error error = locations.Set("other.cc:1,bad:2");
  ASSERT_TRUE(error);
  EXPECT_EQ(error.Text(), "syntax error: expect file:234");
  EXPECT_EQ(locations.Set("other.cc:-4").Text(), "negative value for line");
  EXPECT_EQ(locations.String(), "fixture.cc:12");
  EXPECT_TRUE(locations.match("x/fixture.cc", 12));
  // An empty text is no error: it holds no locations and so clears the list.
  ASSERT_FALSE(locations.Set(""));
  EXPECT_EQ(locations.String(), "");
  EXPECT_FALSE(locations.match("x/fixture.cc", 12));
}

TEST(TraceLocationTest, ProcessListBacksBacktraceAt) {
  EXPECT_FALSE(backtraceAt("base/log/fixture.cc", 12));
  ASSERT_FALSE(backtraceLocations().Set("fixture.cc:12"));
  EXPECT_TRUE(backtraceAt("base/log/fixture.cc", 12));
  // Later log calls in this process consult the same list, so the location is removed again.
  ASSERT_FALSE(backtraceLocations().Set(""));
  EXPECT_FALSE(backtraceAt("base/log/fixture.cc", 12));
}

}  // namespace
}  // namespace tavrel::base::log::internal
