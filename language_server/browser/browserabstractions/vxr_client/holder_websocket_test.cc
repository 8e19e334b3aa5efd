// Holders over real WebSocket connections to the fake browser.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "language_server/browser/browserabstractions/vxr_client/holder.h"
#include "platform/websocket/websocket.h"
#include "tests/support/fake_browser.h"

namespace tavrel::vxrclient {
namespace {

using platform::Context;
using platform::Result;
using testsupport::FakeBrowser;

const Context bg = Context::Background();

TEST(NewHolderWebSocketTest, OffersCompressionAndSendsNothingUntilCalled) {
  // The scripted handler answers by itself, so the calls below can run on the test thread without
  // a second one.
  FakeBrowser browser(
      {.handler = FakeBrowser::Replies({{"Target.createTarget", R"({"targetId":"T9"})"}})});
  Result<Holder> holder = NewHolder(bg, browser.BrowserURL());
  ASSERT_TRUE(holder.ok()) << holder.error().Text();
  std::optional<testsupport::Peer> peer = browser.NextPeer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->target(), "/devtools/browser/fake");
  EXPECT_EQ(peer->Header("Sec-WebSocket-Extensions"),
            "permessage-deflate; server_no_context_takeover; client_no_context_takeover");
  EXPECT_TRUE(peer->compressed());

  Result<platform::vxr::CreateTargetReply> target = holder->CreateHiddenTarget(bg, "about:blank");
  ASSERT_TRUE(target.ok()) << target.error().Text();
  EXPECT_EQ(target->targetId, "T9");
  // The first message the browser received is the create request with id 1, which shows that
  // opening the holder sent nothing before it.
  std::optional<testsupport::Peer::Message> first = peer->NextMessage();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text,
            "{\"id\":1,\"method\":\"Target.createTarget\",\"params\":"
            "{\"url\":\"about:blank\",\"background\":true,\"hidden\":true}}\n");

  EXPECT_FALSE(holder->Close());
  EXPECT_TRUE(peer->WaitEnded());
  EXPECT_TRUE(holder->Close().Is(platform::vxr::ErrClosing()));
}

TEST(NewHolderWebSocketTest, WrapsTheDialError) {
  std::string url;
  {
    // The browser is destroyed at the end of this block while its URL is kept, so the dial below
    // finds no server there.
    FakeBrowser gone;
    url = gone.BrowserURL();
  }
  Result<Holder> holder = NewHolder(bg, url);
  // Only the start of the text is compared, because the rest comes from the failed dial itself.
  EXPECT_EQ(holder.error().Text().rfind("dial VXR WebSocket endpoint: ", 0), 0u)
      << holder.error().Text();
}

// A request over the 99 MiB write buffer is refused whole; the connection goes on serving.
TEST(NewHolderWebSocketTest, RefusesRequestsLargerThanTheWriteBuffer) {
  // Compression is off, so the long run of one letter below is not shrunk on its way out.
  FakeBrowser browser(
      {.handler = FakeBrowser::Replies({{"Runtime.callFunctionOn", "{}"}}), .compression = false});
  Result<Holder> holder = NewHolder(bg, browser.BrowserURL());
  ASSERT_TRUE(holder.ok()) << holder.error().Text();
  // The argument is a JSON string of size letters plus two quotes. With size equal to
  // kWriteBufferSize the argument alone is two bytes over the buffer, before the rest of the
  // request is counted.
  auto call = [&](size_t size) {
    return holder->Client()
        .Runtime()
        .CallFunctionOn(bg, {.functionDeclaration = "function(s) {}",
                             .objectId = "o",
                             .arguments = {{"\"" + std::string(size, 'A') + "\""}}})
        .error();
  };
  platform::Error refused = call(kWriteBufferSize);
  EXPECT_TRUE(refused.Is(platform::websocket::ErrMessageTooLarge())) << refused.Text();
  EXPECT_EQ(refused.Text().rfind("vxr.Runtime: CallFunctionOn: ", 0), 0u) << refused.Text();
  // Uses the same holder as the refused call, so success here shows that the refusal left the
  // connection usable and no partial message behind.
  platform::Error fits = call(1024);
  EXPECT_FALSE(fits) << fits.Text();
}

}  // namespace
}  // namespace tavrel::vxrclient
