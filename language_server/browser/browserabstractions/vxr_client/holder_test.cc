/*
 * Checks a holder's life against a browser side played by hand over an in-memory connection,
 * without sockets. HolderOverMemory passes NewHolder a dialer that yields one end of a connection
 * pair and keeps the other as the peer. A request blocks until it is answered, so tests that
 * expect a reply issue it from a second thread while the test thread reads and answers through the
 * peer. The remaining tests cover the JSON text of the create arguments, closing with and without
 * a connection, and a dialer that fails.
 */
#include "language_server/browser/browserabstractions/vxr_client/holder.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "tests/support/memory_conn.h"
#include "tests/support/vxr_peer.h"

namespace tavrel::vxrclient {
namespace {

using nlohmann::json;
using platform::Context;
using platform::Error;
using platform::Result;
using testsupport::VxrPeer;

const Context bg = Context::Background();

TEST(CreateTargetArgsWithHiddenTest, LeavesUnsetMembersOut) {
  createTargetArgsWithHidden all;
  all.url = "about:blank";
  all.width = 640;
  all.height = 360;
  all.browserContextId = "C";
  // A member set to false must still be written, which tells it apart from an unset one; the first
  // case shows that url is written even when nothing was assigned to it.
  all.enableBeginFrameControl = false;
  all.newWindow = false;
  all.background = true;
  all.forTab = false;
  all.hidden = true;
  createTargetArgsWithHidden hidden_false;
  hidden_false.url = "u";
  hidden_false.hidden = false;
  struct Case {
    createTargetArgsWithHidden args;
    std::string want;
  } cases[] = {
      {{}, R"({"url":""})"},
      {hidden_false, R"({"url":"u","hidden":false})"},
      {all, R"({"url":"about:blank","width":640,"height":360,"browserContextId":"C",)"
            R"("enableBeginFrameControl":false,"newWindow":false,"background":true,"forTab":false,)"
            R"("hidden":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(platform::vxr::ParamsText(c.args), c.want);
  }
}

// A Holder opened through a dialer that hands it one end of an in-memory connection.
struct HolderOverMemory {
  HolderOverMemory() {
    testsupport::MemoryConnPair pair = testsupport::NewMemoryConnPair();
    peer = std::make_unique<VxrPeer>(std::move(pair.peer));
    // The shared pointer keeps the lambda copyable although the connection in it is move-only. The
    // connection can be handed over once; a second dial would get a null pointer.
    auto client = std::make_shared<std::unique_ptr<platform::MessageConn>>(std::move(pair.client));
    Result<Holder> opened = NewHolder(
        bg, "ws://127.0.0.1:1/devtools/browser/b",
        [&, client](const Context&,
                    std::string_view url) -> Result<std::unique_ptr<platform::MessageConn>> {
          dialed = url;
          return std::move(*client);
        });
    // ASSERT_TRUE cannot be used in a constructor because it returns from the function, so a
    // failed open is recorded here and holder stays default-constructed.
    EXPECT_TRUE(opened.ok()) << opened.error().Text();
    if (opened.ok()) holder = std::move(opened).value();
  }

  // Declared before holder, so it is destroyed after it and the far end outlives the holder.
  std::unique_ptr<VxrPeer> peer;
  std::string dialed;
  Holder holder;
};

TEST(HolderTest, CreateHiddenTargetSendsTheFlatParams) {
  HolderOverMemory h;
  EXPECT_EQ(h.dialed, "ws://127.0.0.1:1/devtools/browser/b");
  // The future is declared after h, and its destructor waits for the thread, so the call cannot
  // outlive the holder it uses.
  auto created = std::async(std::launch::async,
                            [&] { return h.holder.CreateHiddenTarget(bg, "about:blank"); });
  std::string request = h.peer->NextRequest();
  EXPECT_EQ(request,
            "{\"id\":1,\"method\":\"Target.createTarget\",\"params\":"
            "{\"url\":\"about:blank\",\"background\":true,\"hidden\":true}}\n");
  h.peer->Reply(1, {{"targetId", "7F3A"}});
  Result<platform::vxr::CreateTargetReply> reply = created.get();
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply->targetId, "7F3A");
}

TEST(HolderTest, CreateHiddenTargetReturnsTheErrorUnprefixed) {
  HolderOverMemory h;
  auto created = std::async(std::launch::async,
                            [&] { return h.holder.CreateHiddenTarget(bg, "about:blank"); });
  // The id is taken from the request, since a reply is matched to its call by id.
  h.peer->ReplyError(h.peer->NextCall()["id"].get<uint64_t>(),
                     {{"code", -32000}, {"message", "Failed to create target"}});
  EXPECT_EQ(created.get().error().Text(), "rpc error: Failed to create target (code = -32000)");
}

TEST(HolderTest, ClientUsesTheHoldersConnection) {
  HolderOverMemory h;
  auto enabled =
      std::async(std::launch::async, [&] { return h.holder.Client().Runtime().Enable(bg); });
  EXPECT_EQ(h.peer->ReplyToNext(json::object())["method"], "Runtime.enable");
  EXPECT_FALSE(enabled.get());
}

TEST(HolderTest, CloseClosesTheConnectionOnce) {
  HolderOverMemory h;
  EXPECT_FALSE(h.holder.Close());
  EXPECT_FALSE(h.peer->conn().Read().ok());
  EXPECT_TRUE(h.holder.Close().Is(platform::vxr::ErrClosing()));
  // Runs on the test thread with nobody answering: the call has to fail at once, without waiting
  // for a reply.
  EXPECT_TRUE(
      h.holder.CreateHiddenTarget(bg, "about:blank").error().Is(platform::vxr::ErrClosing()));
}

// A default-constructed holder has nothing to close, so a repeated Close succeeds too, whereas an
// opened holder reports ErrClosing the second time.
TEST(HolderTest, CloseWithoutConnectionSucceeds) {
  Holder missing;
  EXPECT_FALSE(missing.Close());
  EXPECT_FALSE(missing.Close());
}

TEST(NewHolderTest, WrapsTheDialersError) {
  Result<Holder> opened = NewHolder(
      bg, "ws://x",
      [](const Context&, std::string_view) -> Result<std::unique_ptr<platform::MessageConn>> {
        return Error::New("connection refused");
      });
  EXPECT_EQ(opened.error().Text(), "dial VXR WebSocket endpoint: connection refused");
}

}  // namespace
}  // namespace tavrel::vxrclient
