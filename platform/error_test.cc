/*
 * Checks the text and identity rules of Error and both states of Result.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

namespace tavrel::platform {
namespace {

TEST(ErrorTest, EmptyMeansNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
}

TEST(ErrorTest, WrapPrefixesMessageAndKeepsIdentity) {
  Error cause = Error::New("boom");
  // Two wraps make Is follow two cause links.
  Error wrapped = cause.Wrap("create hidden tab").Wrap("outer");
  EXPECT_EQ(wrapped.Text(), "outer: create hidden tab: boom");
  EXPECT_TRUE(wrapped.Is(cause));
  EXPECT_FALSE(cause.Is(wrapped));
  // The text equals the cause's, but New makes a separate node, and Is compares node addresses,
  // not strings.
  EXPECT_FALSE(wrapped.Is(Error::New("boom")));
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 3;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  EXPECT_FALSE(good.error());
  Result<int> bad = Error::New("no");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "no");
}

}  // namespace
}  // namespace tavrel::platform
