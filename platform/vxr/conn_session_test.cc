/*
 * Checks how one connection serves several sessions: calls carry the session's id, events are
 * routed by it, and a session can end while the others and the connection go on. The test thread
 * plays the browser through the peer while calls wait on other threads. Where the order matters, a
 * test first takes the request from the peer, which proves that the call is pending, and only then
 * ends the session or replies.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "platform/vxr/conn.h"
#include "tests/support/vxr_peer.h"

namespace tavrel::platform::vxr {
namespace {

using nlohmann::json;

// A protocol connection whose other end the test plays, with calls on sessions started on other
// threads.
struct Link : testsupport::VxrLink {
  // The lambda copies the strings, as it may run after this function has returned, and piece views
  // the lambda's own copy of params. The link itself is only pointed to, so it must outlive the
  // call.
  std::future<Result<json>> startCall(std::string session, std::string method,
                                      std::string params = "") {
    return std::async(std::launch::async, [=, this] {
      std::string_view piece = params;
      return conn->CallOn(Context::Background(), session, method,
                          std::span<const std::string_view>(&piece, 1));
    });
  }
  // An event of method with params as the browser sends it on session ("": none).
  void event(std::string_view session, std::string_view method, const json& params) {
    // An event without a session has no sessionId member at all, rather than an empty one.
    json msg = {{"method", method}, {"params", params}};
    if (!session.empty()) msg["sessionId"] = session;
    peer->Send(msg.dump());
  }
};

// Ids count up over the whole connection, not per session: S1, S2 and the call without a session
// get 1, 2 and 3. Empty params or an empty session leave their member out of the request.
TEST(ConnSessionTest, CallsOnASessionCarryItsId) {
  Link link;
  struct Case {
    std::string session, method, params, want;
  } cases[] = {
      {"S1", "Runtime.enable", "",
       R"({"id":1,"method":"Runtime.enable","sessionId":"S1"})"
       "\n"},
      {"S2", "Runtime.addBinding", R"({"name":"b"})",
       R"({"id":2,"method":"Runtime.addBinding","params":{"name":"b"},"sessionId":"S2"})"
       "\n"},
      {"", "Target.closeTarget", R"({"targetId":"T"})",
       R"({"id":3,"method":"Target.closeTarget","params":{"targetId":"T"}})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session + " " + c.method);
    auto call = link.startCall(c.session, c.method, c.params);
    std::string request = link.peer->NextRequest();
    EXPECT_EQ(request, c.want);
    link.peer->Reply(json::parse(request)["id"].get<uint64_t>(), {{"ok", c.method}});
    Result<json> result = call.get();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ((*result)["ok"], c.method);
  }
}

// The streams are read in another order than the events were sent, which works because each stream
// queues its own events.
TEST(ConnSessionTest, EventsGoToTheStreamsOfTheirSession) {
  Link link;
  const Context& bg = Context::Background();
  Result<EventStream> own = link.conn->Subscribe(bg, "E.e");
  Result<EventStream> s1 = link.conn->Subscribe(bg, "E.e", "S1");
  Result<EventStream> s2 = link.conn->Subscribe(bg, "E.e", "S2");
  ASSERT_TRUE(own.ok() && s1.ok() && s2.ok());
  link.event("S2", "E.e", {{"n", 1}});
  link.event("", "E.e", {{"n", 2}});
  link.event("S1", "E.e", {{"n", 3}});
  link.event("S3", "E.e", {{"n", 4}});  // nobody's: dropped
  link.event("S1", "E.e", {{"n", 5}});
  EXPECT_EQ(*s2->Recv(), json({{"n", 1}}));
  EXPECT_EQ(*own->Recv(), json({{"n", 2}}));
  EXPECT_EQ(*s1->Recv(), json({{"n", 3}}));
  EXPECT_EQ(*s1->Recv(), json({{"n", 5}}));
  link.Sync();
  // With the connection gone, a stream gives what it still has queued and then its end. Getting
  // ErrClosing at once shows that no stream was left with an event of another session, such as n =
  // 4.
  link.conn.reset();
  for (EventStream* stream : {&*own, &*s1, &*s2}) {
    EXPECT_TRUE(stream->Recv().error().Is(ErrClosing()));
  }
}

TEST(ConnSessionTest, EndSessionEndsOnlyThatSession) {
  Link link;
  Result<EventStream> stream = link.conn->Subscribe(Context::Background(), "E.e", "S1");
  ASSERT_TRUE(stream.ok());
  auto waiting = link.startCall("S1", "Slow.call");
  // Taking S1's request here proves that the call is waiting, and makes the next NextCall return
  // the one of S2, whose id is needed below.
  link.peer->NextCall();
  auto other = link.startCall("S2", "Other.call");
  json otherCall = link.peer->NextCall();

  EXPECT_EQ(link.conn->EndSession("S1"), SessionEnd::kEnded);
  EXPECT_TRUE(waiting.get().error().Is(ErrClosing()));
  EXPECT_TRUE(stream->Recv().error().Is(ErrClosing()));
  // The ended session stays known as ended: new calls and subscriptions on it fail instead of
  // starting it afresh.
  EXPECT_TRUE(link.startCall("S1", "Later.call").get().error().Is(ErrClosing()));
  EXPECT_TRUE(link.conn->Subscribe(Context::Background(), "E.e", "S1").error().Is(ErrClosing()));
  EXPECT_EQ(link.conn->EndSession("S1"), SessionEnd::kClosed);

  // The call on S2 was pending throughout and still gets its reply after S1 has ended.
  link.peer->Reply(otherCall["id"].get<uint64_t>(), json::object());
  EXPECT_TRUE(other.get().ok());
  EXPECT_TRUE(link.conn->Subscribe(Context::Background(), "E.e").ok());
}

// A detach arrives as an event without a session of its own that names the ended one in its
// params. It fails the session's calls and streams with ErrSessionDetached, which tells it apart
// from an end requested here.
TEST(ConnSessionTest, TheBrowsersDetachEndsTheSession) {
  Link link;
  Result<EventStream> stream = link.conn->Subscribe(Context::Background(), "E.e", "S1");
  Result<EventStream> detached =
      link.conn->Subscribe(Context::Background(), "Target.detachedFromTarget");
  ASSERT_TRUE(stream.ok() && detached.ok());
  auto waiting = link.startCall("S1", "Slow.call");
  link.peer->NextCall();
  link.event("S1", "E.e", {{"n", 1}});
  link.event("", "Target.detachedFromTarget", {{"sessionId", "S1"}, {"targetId", "T"}});

  EXPECT_TRUE(waiting.get().error().Is(ErrSessionDetached()));
  EXPECT_EQ(ErrSessionDetached().Text(), "vxr: the session has been detached");
  // The event came before the detach, so it is still received before the stream reports its end.
  EXPECT_EQ(*stream->Recv(), json({{"n", 1}}));
  EXPECT_TRUE(stream->Recv().error().Is(ErrSessionDetached()));
  EXPECT_EQ((*detached->Recv())["sessionId"], "S1");  // still delivered to its subscribers
  EXPECT_TRUE(link.startCall("S1", "Later.call").get().error().Is(ErrSessionDetached()));
  // The first EndSession after a detach learns of the detach; the next finds the session already
  // closed.
  EXPECT_EQ(link.conn->EndSession("S1"), SessionEnd::kDetached);
  EXPECT_EQ(link.conn->EndSession("S1"), SessionEnd::kClosed);
}

// S1 was not used before, so kClosed comes from the connection's state and not from the session's.
TEST(ConnSessionTest, EndSessionAfterTheConnectionClosedFindsItClosed) {
  Link link;
  EXPECT_FALSE(link.conn->Close());
  EXPECT_EQ(link.conn->EndSession("S1"), SessionEnd::kClosed);
}

}  // namespace
}  // namespace tavrel::platform::vxr
