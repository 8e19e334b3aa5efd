/*
 * Runs a protocol connection over real pipes against a peer at their other end, to check what the
 * pipe transport adds: how messages are delimited, how the pipe's end is reported, and what its
 * size limit does. Calls block until they are answered, so each test starts a call on another
 * thread, takes the request from the peer on its own thread, then replies or breaks the pipe and
 * collects the outcome from the future.
 */
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/transport/pipe_conn.h"
#include "platform/vxr/conn.h"
#include "tests/support/pipe_peer.h"

namespace tavrel::platform::vxr {
namespace {

using nlohmann::json;

// A protocol connection over a pipe, and the peer that plays the browser at its other end.
struct PipeLink {
  PipeLink() : conn(std::move(link.conn)) {}

  // Must stay declared before conn: members are initialised in declaration order, and conn's
  // initialiser moves the connection out of link.
  testsupport::PipeLink link;
  Conn conn;
  testsupport::PipePeer& peer() { return *link.peer; }
};

// The request has id 1 although Subscribe ran first, so subscribing uses up no id.
TEST(ConnPipeTest, CallsAndEventsTravelAsNulEndedMessages) {
  PipeLink p;
  Result<EventStream> stream = p.conn.Subscribe(Context::Background(), "E.e", "S1");
  ASSERT_TRUE(stream.ok());
  auto call = std::async(std::launch::async,
                         [&] { return p.conn.Call(Context::Background(), "Browser.getVersion"); });
  EXPECT_EQ(p.peer().NextMessage(), "{\"id\":1,\"method\":\"Browser.getVersion\"}\n");
  // An event and the reply in one write, as the browser may send them.
  p.peer().WriteRaw(std::string(R"({"method":"E.e","params":{"n":1},"sessionId":"S1"})") + '\0' +
                    R"({"id":1,"result":{"product":"P"}})" + '\0');
  Result<json> reply = call.get();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ((*reply)["product"], "P");
  EXPECT_EQ(*stream->Recv(), json({{"n", 1}}));
}

TEST(ConnPipeTest, APeerThatClosesOrWritesGarbageEndsTheConnection) {
  struct Case {
    const char* name;
    void (*end)(testsupport::PipePeer&);
    std::string want;
  } cases[] = {
      {"closes", [](testsupport::PipePeer& peer) { peer.CloseWrite(); }, ErrPipeEnded().Text()},
      {"garbage", [](testsupport::PipePeer& peer) { peer.Send("\x01garbage"); },
       "vxr: received a message that is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeLink p;
    auto waiting = std::async(std::launch::async,
                              [&] { return p.conn.Call(Context::Background(), "Slow.call"); });
    // Waits until the request has arrived, so that the call is pending when the peer ends the
    // connection.
    ASSERT_TRUE(p.peer().NextMessage());
    c.end(p.peer());
    EXPECT_EQ(waiting.get().error().Text(), c.want);
    // The first failure sticks: a later call gets the same error, not a general one about a closed
    // connection.
    EXPECT_EQ(p.conn.Call(Context::Background(), "Later.call").error().Text(), c.want);
    EXPECT_EQ(p.peer().NextMessage(), std::nullopt);  // our end has closed too
  }
}

// The params alone are 6 + 1000 + 2 = 1008 bytes, over the limit of 1000 before the envelope is
// added.
TEST(ConnPipeTest, ARequestOverThePipesLimitFailsAloneAndIsNotSent) {
  Result<PipePair> pair = NewPipePair();
  ASSERT_TRUE(pair.ok());
  Conn conn(NewPipeConn(pair->read_fd, pair->write_fd, /*limit=*/1000));
  testsupport::PipePeer peer(pair->peer_read_fd, pair->peer_write_fd);
  EXPECT_TRUE(
      conn.Call(Context::Background(), "Big.call", R"({"s":")" + std::string(1000, 'A') + R"("})")
          .error()
          .Is(ErrPipeMessageTooLarge()));
  auto next = std::async(std::launch::async,
                         [&] { return conn.Call(Context::Background(), "Small.call"); });
  // Id 2, since the refused call had already taken id 1; the peer sees no trace of that call.
  EXPECT_EQ(peer.NextMessage(), "{\"id\":2,\"method\":\"Small.call\"}\n");
  peer.Send(R"({"id":2,"result":{}})");
  EXPECT_TRUE(next.get().ok());
}

}  // namespace
}  // namespace tavrel::platform::vxr
