/*
 * Tests Holders that share one connection, with the test itself playing the browser. A client call
 * waits for its reply, so it runs in std::async while the test thread takes the request from the
 * peer and answers it; only then is the future read. AttachedPage performs the attach exchange
 * that most tests start from, and sync makes sure that earlier peer messages have been handled.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "language_server/browser/browserabstractions/vxr_client/holder.h"
#include "tests/support/memory_conn.h"
#include "tests/support/pipe_peer.h"
#include "tests/support/vxr_peer.h"

namespace tavrel::vxrclient {
namespace {

using nlohmann::json;
using platform::Context;
using platform::Result;
using platform::vxr::ErrClosing;

const Context bg = Context::Background();

// A browser Holder on one in-memory connection, and a page Holder attached over it to tab "T"
// as session "S1".
struct AttachedPage {
  AttachedPage() {
    auto attached = std::async(std::launch::async, [&] { return browser.AttachToTarget(bg, "T"); });
    json call = peer.NextCall();
    EXPECT_EQ(call["method"], "Target.attachToTarget");
    EXPECT_EQ(call["params"], json({{"targetId", "T"}, {"flatten", true}}));
    // Attaching is a call of the browser's own session, so it carries no session id.
    EXPECT_FALSE(call.contains("sessionId"));
    peer.Reply(call["id"].get<uint64_t>(), {{"sessionId", "S1"}});
    Result<Holder> opened = attached.get();
    EXPECT_TRUE(opened.ok()) << opened.error().Text();
    // Fatal assertions cannot be used in a constructor, so a failed attach is recorded above and
    // page stays without connection.
    if (opened.ok()) page = std::move(opened).value();
  }

  // Declared first because peer and browser are initialised from its two halves, in declaration
  // order.
  testsupport::MemoryConnPair pair = testsupport::NewMemoryConnPair();
  testsupport::VxrPeer peer{std::move(pair.peer)};
  Holder browser = NewHolderOn(std::move(pair.client));
  Holder page;
};

// Returns once the connection has handled what the peer sent before: a browser-level call that
// the peer answers after it.
void sync(AttachedPage& a) {
  auto activated = std::async(
      std::launch::async, [&] { return a.browser.Client().Target().ActivateTarget(bg, {"T"}); });
  // ReplyToNext returns the request it answered, so this also shows that no other request was sent
  // before it.
  EXPECT_EQ(a.peer.ReplyToNext(json::object())["method"], "Target.activateTarget");
  EXPECT_FALSE(activated.get());
}

TEST(HolderSessionTest, AttachToTargetFailsWithTheTypedError) {
  testsupport::MemoryConnPair pair = testsupport::NewMemoryConnPair();
  testsupport::VxrPeer peer(std::move(pair.peer));
  Holder browser = NewHolderOn(std::move(pair.client));
  auto attached = std::async(std::launch::async, [&] { return browser.AttachToTarget(bg, "T"); });
  peer.ReplyError(peer.NextCall()["id"].get<uint64_t>(),
                  {{"code", -32602}, {"message", "No target with given id found"}});
  // The prefix with domain and method comes from the typed call; AttachToTarget passes the error
  // on unchanged.
  EXPECT_EQ(attached.get().error().Text(),
            "vxr.Target: AttachToTarget: rpc error: No target with given id found (code = -32602)");
}

TEST(HolderSessionTest, PageCallsAndEventsTravelOnTheSession) {
  AttachedPage a;
  auto enabled =
      std::async(std::launch::async, [&] { return a.page.Client().Runtime().Enable(bg); });
  // The id is 2 because the attach call in AttachedPage took 1 on the same connection.
  EXPECT_EQ(a.peer.NextRequest(), R"({"id":2,"method":"Runtime.enable","sessionId":"S1"})"
                                  "\n");
  a.peer.Reply(2, json::object());
  EXPECT_FALSE(enabled.get());

  Result<platform::vxr::BindingCalledStream> events = a.page.Client().Runtime().BindingCalled(bg);
  ASSERT_TRUE(events.ok());
  // Both events have the same name and differ in session. The browser's goes first, so a stream
  // that ignored the session would deliver "browser's" below.
  a.peer.Send(R"({"method":"Runtime.bindingCalled","params":{"name":"b","payload":"browser's"}})");
  a.peer.Send(R"({"method":"Runtime.bindingCalled","params":{"name":"b","payload":"page's"},)"
              R"("sessionId":"S1"})");
  EXPECT_EQ(events->Recv()->payload, "page's");

  auto closed = std::async(std::launch::async,
                           [&] { return a.browser.Client().Target().CloseTarget(bg, {"T"}); });
  // An attached page does not change the browser Holder's calls: they still go out without a
  // session id.
  EXPECT_FALSE(a.peer.ReplyToNext(json::object()).contains("sessionId"));
  EXPECT_FALSE(closed.get());
}

TEST(HolderSessionTest, ClosingThePageDetachesItsSessionAndLeavesTheConnectionOpen) {
  AttachedPage a;
  auto closing = std::async(std::launch::async, [&] { return a.page.Close(); });
  json detach = a.peer.ReplyToNext(json::object());
  EXPECT_EQ(detach["method"], "Target.detachFromTarget");
  EXPECT_EQ(detach["params"], json({{"sessionId", "S1"}}));
  // The detach names S1 in its parameters but travels on the browser's session, since S1 has
  // already ended on the client side.
  EXPECT_FALSE(detach.contains("sessionId"));
  EXPECT_FALSE(closing.get());
  // Fails without a request to the peer: the next one it sees is the browser's activateTarget
  // below.
  EXPECT_TRUE(a.page.Client().Runtime().Enable(bg).Is(ErrClosing()));
  EXPECT_TRUE(a.page.Close().Is(ErrClosing()));

  // The browser's session still works; closing it closes the connection.
  auto activated = std::async(
      std::launch::async, [&] { return a.browser.Client().Target().ActivateTarget(bg, {"T"}); });
  EXPECT_EQ(a.peer.ReplyToNext(json::object())["method"], "Target.activateTarget");
  EXPECT_FALSE(activated.get());
  EXPECT_FALSE(a.browser.Close());
  // The peer's read fails because the client's end is now closed.
  EXPECT_FALSE(a.peer.conn().Read().ok());
}

TEST(HolderSessionTest, ClosingAPageTheBrowserDetachedSendsNothing) {
  AttachedPage a;
  a.peer.Event("Target.detachedFromTarget", {{"sessionId", "S1"}, {"targetId", "T"}});
  // Without this wait, Enable could run before the detach event is handled and wait for a reply
  // that the test never sends.
  sync(a);
  EXPECT_TRUE(a.page.Client().Runtime().Enable(bg).Is(platform::vxr::ErrSessionDetached()));
  // The first Close succeeds, as the session is gone already and needs no request; the second
  // reports ErrClosing.
  EXPECT_FALSE(a.page.Close());
  EXPECT_TRUE(a.page.Close().Is(ErrClosing()));
  sync(a);  // the next request is the browser's own: no detach was sent
}

TEST(HolderSessionTest, ClosingTheBrowserEndsThePagesSessionToo) {
  AttachedPage a;
  EXPECT_FALSE(a.browser.Close());
  EXPECT_TRUE(a.page.Client().Runtime().Enable(bg).Is(ErrClosing()));
  // Even the page's first Close reports ErrClosing here, because the shared connection went before
  // the session was closed.
  EXPECT_TRUE(a.page.Close().Is(ErrClosing()));
}

TEST(NewHolderOnTest, WorksOverAPipe) {
  testsupport::PipeLink link;
  Holder browser = NewHolderOn(std::move(link.conn));
  auto created =
      std::async(std::launch::async, [&] { return browser.CreateHiddenTarget(bg, "about:blank"); });
  // Compares the raw text, which pins the member order as well: hidden comes after the standard
  // members. The id is 1 as this is the connection's first call, and the reply below repeats it.
  EXPECT_EQ(link.peer->NextMessage(),
            "{\"id\":1,\"method\":\"Target.createTarget\",\"params\":"
            "{\"url\":\"about:blank\",\"background\":true,\"hidden\":true}}\n");
  link.peer->Send(R"({"id":1,"result":{"targetId":"T"}})");
  Result<platform::vxr::CreateTargetReply> reply = created.get();
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply->targetId, "T");
}

}  // namespace
}  // namespace tavrel::vxrclient
