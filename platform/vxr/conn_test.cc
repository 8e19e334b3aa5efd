/*
 * Checks the connection's calls and events against a peer in memory that the test controls. A call
 * writes a numbered request and blocks until the reply with its id arrives, so calls run on other
 * threads while the test thread takes requests and answers, delays or drops them. Events go to the
 * streams subscribed to their method and wait there for Recv. The later tests end a context, a
 * stream, the connection or its transport, and check which error reaches pending calls, later
 * calls and streams.
 */
#include "platform/vxr/conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/memory_conn.h"
#include "tests/support/vxr_peer.h"

namespace tavrel::platform::vxr {
namespace {

using nlohmann::json;
using testsupport::VxrPeer;

// A protocol connection whose other end the test plays, with calls started on other threads.
struct Link : testsupport::VxrLink {
  // Everything is captured by value except the link, which must outlive the call. The future's
  // destructor waits for the call to finish, so a call that is neither answered nor ended would
  // hang the test.
  std::future<Result<json>> startCall(std::string method, std::string params = "",
                                      Context ctx = Context::Background()) {
    return std::async(std::launch::async, [=, this] { return conn->Call(ctx, method, params); });
  }
};

// The requests are compared as whole strings, so member order and the final newline count too.
// Without params the member is left out instead of being sent empty.
TEST(ConnTest, WritesTheEnvelopeWithIdsFromOne) {
  Link link;
  struct Case {
    std::string method, params, want;
  } cases[] = {
      {"Runtime.enable", "", "{\"id\":1,\"method\":\"Runtime.enable\"}\n"},
      {"Target.activateTarget", R"({"targetId":"T"})",
       "{\"id\":2,\"method\":\"Target.activateTarget\",\"params\":{\"targetId\":\"T\"}}\n"},
      {"Runtime.evaluate", R"({"expression":"1"})",
       "{\"id\":3,\"method\":\"Runtime.evaluate\",\"params\":{\"expression\":\"1\"}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto call = link.startCall(c.method, c.params);
    std::string request = link.peer->NextRequest();
    EXPECT_EQ(request, c.want);
    // Without a reply, get() below would wait forever.
    link.peer->Reply(json::parse(request)["id"].get<uint64_t>(), json::object());
    EXPECT_TRUE(call.get().ok());
  }
}

// The pieces are joined as they stand, with nothing between them: 6 + 1048576 + 2 bytes make one
// JSON object, though the first and last piece are not valid JSON alone.
TEST(ConnTest, JoinsParamsPiecesIntoOneRequest) {
  Link link;
  const std::string big(1 << 20, 'A');
  const std::string_view pieces[] = {R"({"s":")", big, R"("})"};
  // The lambda refers to pieces and big on this thread's stack, so get() has to return before they
  // go out of scope.
  auto call = std::async(std::launch::async, [&] {
    return link.conn->Call(Context::Background(), "Runtime.callFunctionOn", pieces);
  });
  EXPECT_EQ(link.peer->NextRequest(),
            R"({"id":1,"method":"Runtime.callFunctionOn","params":{"s":")" + big + "\"}}\n");
  link.peer->Reply(1, json::object());
  EXPECT_TRUE(call.get().ok());
}

// Call returns what stands under the reply's "result". Here that value has a "result" member of
// its own, as replies to Runtime.evaluate do, and it must not be unwrapped twice.
TEST(ConnTest, GivesTheReplysResult) {
  Link link;
  auto call = link.startCall("Runtime.evaluate", "{}");
  link.peer->ReplyToNext({{"result", {{"objectId", "o1"}}}});
  Result<json> result = call.get();
  ASSERT_TRUE(result.ok()) << result.error().Text();
  EXPECT_EQ(*result, json({{"result", {{"objectId", "o1"}}}}));

  call = link.startCall("Runtime.enable");
  EXPECT_EQ(link.peer->NextCall()["id"], 2);
  // A reply with neither result nor error counts as success with a null value.
  link.peer->Send(R"({"id":2})");
  result = call.get();
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->is_null());
}

// The cases fix the text's form: string data is shown without quotes, empty data is left out,
// other data is shown as JSON, and a missing code reads as 0.
TEST(ConnTest, TurnsErrorRepliesIntoErrors) {
  Link link;
  struct Case {
    json error;
    std::string want;
  } cases[] = {
      {{{"code", -32000}, {"message", "No target with given id found"}},
       "rpc error: No target with given id found (code = -32000)"},
      {{{"code", -32602}, {"message", "Invalid parameters"}, {"data", "Failed to deserialize"}},
       "rpc error: Invalid parameters (code = -32602, data = Failed to deserialize)"},
      {{{"code", 1}, {"message", "m"}, {"data", ""}}, "rpc error: m (code = 1)"},
      {{{"code", 2}, {"message", "m"}, {"data", {{"k", 1}}}},
       R"(rpc error: m (code = 2, data = {"k":1}))"},
      {{{"message", "no code"}}, "rpc error: no code (code = 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto call = link.startCall("Target.closeTarget", "{}");
    json request = link.peer->NextCall();
    link.peer->ReplyError(request["id"].get<uint64_t>(), c.error);
    EXPECT_EQ(call.get().error().Text(), c.want);
  }
}

// Each caller sends its own numbers and expects them back, so a reply handed to the wrong call
// shows up as a mismatch. 8 threads with 100 calls each make 800 requests.
TEST(ConnTest, ConcurrentCallsEachGetTheirOwnReply) {
  Link link;
  constexpr int kThreads = 8, kCallsEach = 100, kCalls = kThreads * kCallsEach;
  std::vector<std::jthread> callers;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        json params = {{"caller", t}, {"n", i}};
        Result<json> result = link.conn->Call(Context::Background(), "Echo.echo", params.dump());
        if (!result.ok() || *result != params) ++wrong;
      }
    });
  }
  // Answers in batches, newest first, so that replies come out of order.
  std::set<uint64_t> ids;
  for (int answered = 0; answered < kCalls;) {
    std::vector<json> batch;
    // A caller has one call pending at a time, so at most 8 requests can be waiting. A larger
    // batch would block in NextCall while every caller waits for a reply.
    for (int i = 0; i < std::min(kThreads, kCalls - answered); ++i)
      batch.push_back(link.peer->NextCall());
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
      ids.insert((*it)["id"].get<uint64_t>());
      link.peer->Reply((*it)["id"].get<uint64_t>(), (*it)["params"]);
    }
    answered += static_cast<int>(batch.size());
  }
  // Destroying the jthreads joins them, so all results have been counted before wrong is read.
  callers.clear();
  EXPECT_EQ(wrong, 0);
  // 800 different ids with 1 as the smallest and 800 as the largest leave no room for a gap or a
  // repeat.
  ASSERT_EQ(ids.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), static_cast<uint64_t>(kCalls));
}

TEST(ConnTest, DropsTheReplyToAnAbandonedCall) {
  Link link;
  CancelableContext c = WithCancel(Context::Background());
  auto abandoned = link.startCall("Slow.call", "", c.ctx);
  // The request must have been written before the cancellation, or there would be no id to answer
  // late.
  json request = link.peer->NextCall();
  c.cancel();
  Result<json> result = abandoned.get();
  EXPECT_TRUE(result.error().Is(ErrCanceled()));

  // The late reply has to be skipped without ending the connection, and must not reach the next
  // call, which has an id of its own.
  link.peer->Reply(request["id"].get<uint64_t>(), "late");
  auto next = link.startCall("Next.call");
  link.peer->ReplyToNext("mine");
  result = next.get();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "mine");
}

// A context that has ended before the call stops it before it takes an id, unlike a write that the
// transport refuses, which has used one up.
TEST(ConnTest, FailsWithTheContextsError) {
  Link link;
  CancelableContext cancelled = WithCancel(Context::Background());
  cancelled.cancel();
  EXPECT_EQ(link.conn->Call(cancelled.ctx, "Never.sent").error().Text(), "context canceled");
  // Nothing was written for it: the next request has the first id.
  auto call = link.startCall("Next.call");
  EXPECT_EQ(link.peer->ReplyToNext({})["id"], 1);
  EXPECT_TRUE(call.get().ok());

  CancelableContext expiring = WithTimeout(Context::Background(), std::chrono::milliseconds(10));
  // The peer does not answer, so only the 10 ms deadline can end this call.
  call = link.startCall("Slow.call", "", expiring.ctx);
  EXPECT_EQ(call.get().error().Text(), "context deadline exceeded");
}

// All 200 events are sent before anything is received, so the streams have to hold them. The other
// event in between must not appear in either stream.
TEST(ConnTest, DeliversEventsInOrderToEverySubscriber) {
  Link link;
  Result<EventStream> first = link.conn->Subscribe(Context::Background(), "Runtime.bindingCalled");
  Result<EventStream> second = link.conn->Subscribe(Context::Background(), "Runtime.bindingCalled");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  for (int i = 0; i < 100; ++i) {
    link.peer->Event("Runtime.bindingCalled", {{"n", i}});
    link.peer->Event("Other.event", {{"n", -1}});
  }
  for (EventStream* stream : {&first.value(), &second.value()}) {
    for (int i = 0; i < 100; ++i) {
      Result<json> event = stream->Recv();
      ASSERT_TRUE(event.ok()) << event.error().Text();
      ASSERT_EQ(*event, json({{"n", i}}));
    }
  }
}

TEST(ConnTest, DropsEventsWithoutSubscriber) {
  Link link;
  link.peer->Event("Runtime.bindingCalled", {{"n", 1}});
  // The test relies on this to have event 1 handled while nobody is subscribed; otherwise the new
  // stream could still receive it.
  link.Sync();
  Result<EventStream> stream = link.conn->Subscribe(Context::Background(), "Runtime.bindingCalled");
  ASSERT_TRUE(stream.ok());
  {
    // This subscription ends with the block, so event 2 has to pass over it and still reach the
    // stream that remains.
    Result<EventStream> gone = link.conn->Subscribe(Context::Background(), "Runtime.bindingCalled");
  }
  link.peer->Event("Runtime.bindingCalled", {{"n", 2}});
  EXPECT_EQ(*stream->Recv(), json({{"n", 2}}));
}

// Ready only reports and takes nothing out of the stream, so a second call gives the same answer
// until Recv has taken the event.
TEST(ConnTest, ReadyWaitsForAnEventOrASignal) {
  Link link;
  Result<EventStream> stream = link.conn->Subscribe(Context::Background(), "E.e");
  ASSERT_TRUE(stream.ok());
  Signal stop, other;
  link.peer->Event("E.e", {{"n", 1}});
  EXPECT_EQ(stream->Ready(stop, other).kind, WaitResult::kReady);
  EXPECT_EQ(stream->Ready(stop, other).kind, WaitResult::kReady);  // nothing has been received
  EXPECT_EQ(*stream->Recv(), json({{"n", 1}}));

  // Declared after the signals, so that the thread is joined before they are destroyed. Its signal
  // is the only thing that can end the next wait, since the stream is empty by now.
  std::jthread closer([&] { other.Close(); });
  const WaitResult closed = stream->Ready(stop, other);
  EXPECT_EQ(closed.kind, WaitResult::kSignal);
  EXPECT_TRUE(closed.Signalled(other));
}

// For Ready an ended stream counts as ready, since Recv would return without waiting; the caller
// learns of the end from Recv's error.
TEST(ConnTest, StreamEndsWithItsContext) {
  Link link;
  CancelableContext c = WithCancel(Context::Background());
  Result<EventStream> stream = link.conn->Subscribe(c.ctx, "E.e");
  ASSERT_TRUE(stream.ok());
  std::jthread canceller([&] { c.cancel(); });
  Signal stop;
  EXPECT_EQ(stream->Ready(stop).kind, WaitResult::kReady);  // Recv is ready to fail
  EXPECT_TRUE(stream->Recv().error().Is(ErrCanceled()));
  EXPECT_TRUE(link.conn->Subscribe(c.ctx, "E.e").error().Is(ErrCanceled()));
}

// Close reaches everything that hangs on the connection: the pending call, the stream, the peer's
// end and later use.
TEST(ConnTest, CloseFailsWaitingCallsEndsStreamsAndTheConnection) {
  Link link;
  Result<EventStream> stream = link.conn->Subscribe(Context::Background(), "E.e");
  ASSERT_TRUE(stream.ok());
  link.peer->Event("E.e", {{"n", 1}});
  // Has the event queued on the stream before Close, which the check for it below depends on.
  link.Sync();
  auto waiting = link.startCall("Slow.call");
  link.peer->NextCall();

  EXPECT_FALSE(link.conn->Close());
  EXPECT_TRUE(waiting.get().error().Is(ErrClosing()));
  EXPECT_EQ(ErrClosing().Text(), "vxr: the connection is closing");
  // Events queued before the close are still received, then the stream has ended.
  EXPECT_EQ(*stream->Recv(), json({{"n", 1}}));
  EXPECT_TRUE(stream->Recv().error().Is(ErrClosing()));
  // Closing has closed the transport too, so the peer can read no more.
  EXPECT_FALSE(link.peer->conn().Read().ok());

  EXPECT_TRUE(link.conn->Call(Context::Background(), "After.close").error().Is(ErrClosing()));
  EXPECT_TRUE(link.conn->Subscribe(Context::Background(), "E.e").error().Is(ErrClosing()));
  // Only the first Close succeeds; a repeated one reports that the connection was closed already.
  EXPECT_TRUE(link.conn->Close().Is(ErrClosing()));
}

// The stream keeps what it needs for itself: after the Conn is destroyed, Recv gives an error
// instead of touching freed memory.
TEST(ConnTest, StreamOutlivesItsConn) {
  Link link;
  Result<EventStream> stream = link.conn->Subscribe(Context::Background(), "E.e");
  ASSERT_TRUE(stream.ok());
  link.conn.reset();
  EXPECT_TRUE(stream->Recv().error().Is(ErrClosing()));
}

// Calls and streams alike get the cause of the end: the transport's own error when it dropped, or
// the protocol error when the peer sent something other than a JSON object. Valid JSON such as [1]
// is refused too.
TEST(ConnTest, TheConnectionsEndFailsWaitingAndLaterCalls) {
  struct Case {
    std::string name;
    std::function<void(VxrPeer&)> end;
    std::string want;
  } cases[] = {
      {"dropped", [](VxrPeer& peer) { peer.conn().Close(); }, "memory conn: closed"},
      {"not JSON", [](VxrPeer& peer) { peer.Send("{oops"); },
       "vxr: received a message that is not a JSON object"},
      {"not an object", [](VxrPeer& peer) { peer.Send("[1]"); },
       "vxr: received a message that is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    Result<EventStream> stream = link.conn->Subscribe(Context::Background(), "E.e");
    ASSERT_TRUE(stream.ok());
    auto waiting = link.startCall("Slow.call");
    // Makes sure that the call is pending, so that it is the end of the connection that fails it.
    link.peer->NextCall();
    c.end(*link.peer);
    EXPECT_EQ(waiting.get().error().Text(), c.want);
    EXPECT_EQ(stream->Recv().error().Text(), c.want);
    EXPECT_EQ(link.conn->Call(Context::Background(), "Later.call").error().Text(), c.want);
    // An end that came from the other side does not count as a Close, so the first one still
    // succeeds.
    EXPECT_FALSE(link.conn->Close());
  }
}

// Refuses messages longer than a limit, as a WebSocket with a write buffer does.
class LimitedConn : public MessageConn {
 public:
  LimitedConn(std::unique_ptr<MessageConn> conn, size_t limit)
      : conn_(std::move(conn)), limit_(limit) {}
  Error Write(std::string_view message) override {
    // The limit applies to the whole message with its envelope. A message that is too long does
    // not reach the wrapped connection, which stays usable.
    return message.size() > limit_ ? tooLarge() : conn_->Write(message);
  }
  Result<std::string> Read() override { return conn_->Read(); }
  void Close() override { conn_->Close(); }

  // One shared error, so that a test can recognise with Is that it came through Call unchanged.
  static const Error& tooLarge() {
    static const Error err = Error::New("message too large");
    return err;
  }

 private:
  std::unique_ptr<MessageConn> conn_;
  size_t limit_;
};

// The 200 bytes of params exceed the limit of 100 whatever the envelope adds.
TEST(ConnWriteTest, AFailedWriteFailsOnlyItsCall) {
  testsupport::MemoryConnPair pair = testsupport::NewMemoryConnPair();
  Conn conn(std::make_unique<LimitedConn>(std::move(pair.client), 100));
  VxrPeer peer(std::move(pair.peer));
  EXPECT_TRUE(conn.Call(Context::Background(), "Big.call", std::string(200, ' '))
                  .error()
                  .Is(LimitedConn::tooLarge()));
  auto next = std::async(std::launch::async,
                         [&] { return conn.Call(Context::Background(), "Small.call"); });
  // Id 2: the refused call keeps its id 1, and the connection goes on with the next.
  EXPECT_EQ(peer.ReplyToNext({})["id"], 2);
  EXPECT_TRUE(next.get().ok());
}

}  // namespace
}  // namespace tavrel::platform::vxr
