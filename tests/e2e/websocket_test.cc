// The WebSocket client against the real browser: both debugging endpoints, with and without
// per-message compression, and messages on either side of the compression threshold.
#include "platform/websocket/websocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/browser_process.h"
#include "tests/support/raw_call.h"

namespace tavrel {
namespace {

using platform::Result;
namespace websocket = platform::websocket;

// Well above the largest message sent here, which is slightly over 5 MiB.
constexpr size_t kWriteBufferSize = 103809024;

websocket::Options options(bool compression) {
  websocket::Options o;
  o.write_buffer_size = kWriteBufferSize;
  o.compression = compression;
  return o;
}

class BrowserWebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto browser = testsupport::BrowserProcess::Start();
    ASSERT_TRUE(browser.ok()) << browser.error().Text();
    browser_ = std::move(browser).value();
  }

  // Returns null after recording a failure, because gtest's ASSERT macros cannot be used in a
  // function that returns a value; callers must check before dereferencing.
  std::unique_ptr<platform::MessageConn> dial(const std::string& url, bool compression) {
    auto conn = websocket::Dial(ctx_.ctx, url, options(compression));
    EXPECT_TRUE(conn.ok()) << conn.error().Text();
    return conn.ok() ? std::move(conn).value() : nullptr;
  }

  std::unique_ptr<testsupport::BrowserProcess> browser_;
  // Set when the fixture is constructed, before SetUp, so the 60 s include the browser's start.
  platform::CancelableContext ctx_ =
      platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(60));
};

TEST_F(BrowserWebSocketTest, BrowserConnectionAnswersGetTargets) {
  // Each pass dials a new connection, so call id 1 can be used again.
  for (bool compression : {true, false}) {
    SCOPED_TRACE(compression ? "compression offered" : "no compression");
    auto conn = dial(browser_->BrowserURL(), compression);
    ASSERT_TRUE(conn);
    Result<nlohmann::json> targets = testsupport::RawCall(*conn, 1, "Target.getTargets");
    ASSERT_TRUE(targets.ok()) << targets.error().Text();
    EXPECT_TRUE((*targets)["targetInfos"].is_array()) << targets->dump();
  }
}

TEST_F(BrowserWebSocketTest, PageTakesCompressedAndPlainMessagesOnOneConnection) {
  auto top = dial(browser_->BrowserURL(), false);
  ASSERT_TRUE(top);
  Result<nlohmann::json> target =
      testsupport::RawCall(*top, 1, "Target.createTarget", R"({"url":"about:blank"})");
  ASSERT_TRUE(target.ok()) << target.error().Text();
  // The tab has an endpoint of its own, addressed by the id in the reply; only this connection
  // offers compression.
  auto page =
      dial(browser_->URL("/devtools/page/" + target->value("targetId", std::string())), true);
  ASSERT_TRUE(page);
  // Calls on one connection take ids 1 to 4, so that each reply can be told from the others.
  uint64_t id = 0;
  for (size_t size : {size_t{10}, websocket::kCompressionThreshold,
                      websocket::kCompressionThreshold + 1, size_t{5} << 20}) {
    SCOPED_TRACE(size);
    // Single quotes need no escaping inside the JSON string. Size 10 gives an expression of 19
    // characters, and the page answers 10.
    const std::string expression = "'" + std::string(size, 'a') + "'.length";
    Result<nlohmann::json> result = testsupport::RawCall(
        *page, ++id, "Runtime.evaluate", R"({"expression":")" + expression + R"("})");
    ASSERT_TRUE(result.ok()) << result.error().Text();
    // The page counts the characters itself, so a message cut short or wrongly unpacked would show
    // as another number.
    EXPECT_EQ((*result)["result"]["value"], size) << result->dump();
  }
}

}  // namespace
}  // namespace tavrel
