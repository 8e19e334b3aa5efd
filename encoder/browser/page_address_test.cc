/*
 * Checks the derived page address case by case, the error for an address that does not parse, and,
 * against a fake browser, the path that a new session really asks for.
 */
#include "encoder/browser/page_address.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_browser.h"

namespace tavrel::encoder::browser {
namespace {

TEST(BrowserWSToPageWSTest, ReplacesOnlyThePath) {
  // Beyond the plain case: a query survives, an address without a path gains one, IPv6 brackets
  // stay, and reserved characters in the id are escaped.
  struct Case {
    std::string browser, target, want;
  } cases[] = {
      {"ws://127.0.0.1:9222/devtools/browser/5c1f", "A1B2",
       "ws://127.0.0.1:9222/devtools/page/A1B2"},
      {"ws://127.0.0.1:9222/devtools/browser/5c1f?token=abc&x=1", "A1B2",
       "ws://127.0.0.1:9222/devtools/page/A1B2?token=abc&x=1"},
      {"ws://localhost:1", "T", "ws://localhost:1/devtools/page/T"},
      {"ws://[::1]:9222/devtools/browser/b", "T", "ws://[::1]:9222/devtools/page/T"},
      {"ws://h:2/a/b", "odd id?#", "ws://h:2/devtools/page/odd%20id%3F%23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.browser);
    platform::Result<std::string> page = BrowserWSToPageWS(c.browser, c.target);
    ASSERT_TRUE(page.ok()) << page.error().Text();
    EXPECT_EQ(*page, c.want);
  }
}

TEST(BrowserWSToPageWSTest, ReturnsTheParseError) {
  // A raw space in the path, an unclosed IPv6 bracket, and a colon in the first segment with no
  // valid scheme before it.
  for (const char* bad : {"ws://host:9222/a b", "ws://[::1/x", "127.0.0.1:9222"}) {
    SCOPED_TRACE(bad);
    platform::Result<std::string> page = BrowserWSToPageWS(bad, "T");
    // rfind from position 0 matches at the start only, so the parser's own wording after the
    // prefix is left open.
    EXPECT_EQ(page.error().Text().rfind("parse \"" + std::string(bad) + "\": ", 0), 0u)
        << page.error().Text();
    // The address error is returned before a connection is tried.
    EXPECT_FALSE(NewHolderForPage(platform::Context::Background(), bad, "T").ok());
  }
}

TEST(NewHolderForPageTest, ConnectsToThePageEndpoint) {
  testsupport::FakeBrowser browser;
  platform::Result<vxrclient::Holder> page = NewHolderForPage(
      platform::Context::Background(), browser.URL("/devtools/browser/b?token=1"), "T1");
  ASSERT_TRUE(page.ok()) << page.error().Text();
  std::optional<testsupport::Peer> peer = browser.NextPeer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->target(), "/devtools/page/T1?token=1");
}

}  // namespace
}  // namespace tavrel::encoder::browser
