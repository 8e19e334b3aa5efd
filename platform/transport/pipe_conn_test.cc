/*
 * Runs a pipe connection over real socket pairs, with a PipePeer playing the browser's end: it
 * reads and sends whole messages, writes raw bytes, or closes. The tests cover the NUL framing
 * both ways, the size limit, and how each kind of ending is told apart by its error. Those that
 * need both ends busy at once, or a call blocked while Close runs, put one side on a second
 * thread.
 */
#include "platform/transport/pipe_conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pipe_peer.h"

namespace tavrel::platform {
namespace {

using testsupport::PipeLink;
using testsupport::PipePeer;

TEST(PipeConnTest, WriteEndsEachMessageWithANul) {
  PipeLink link;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the write
  // succeeded.
  ASSERT_FALSE(link.conn->Write(R"({"id":1,"method":"Browser.getVersion"})"));
  ASSERT_FALSE(link.conn->Write(""));
  EXPECT_EQ(link.peer->NextMessage(), R"({"id":1,"method":"Browser.getVersion"})");
  EXPECT_EQ(link.peer->NextMessage(), "");
}

TEST(PipeConnTest, ReadCutsTheStreamAtEveryNul) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> messages;
  };
  // Texts with a NUL inside need an explicit length, as a plain literal would be cut at the first
  // NUL. The second case counts 8 + 8 + 1 + 8 = 25 bytes; its lone NUL in the middle is an empty
  // message.
  const Case cases[] = {
      {"one message", {std::string("{\"id\":1}\0", 9)}, {R"({"id":1})"}},
      {"several in one write",
       {std::string("{\"a\":1}\0{\"b\":2}\0\0{\"c\":3}\0", 25)},
       {R"({"a":1})", R"({"b":2})", "", R"({"c":3})"}},
      {"one split over writes",
       {"{\"id\"", ":1,\"res", std::string("ult\":{}}\0", 9)},
       {R"({"id":1,"result":{}})"}},
      {"a write ending inside the next message",
       {std::string("{\"a\":1}\0{\"b\"", 12), std::string(":2}\0", 4)},
       {R"({"a":1})", R"({"b":2})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the writer thread, so that the thread is joined before the link goes, even
    // when an assertion leaves the test early.
    PipeLink link;
    // The peer writes piece by piece while the client reads, so reads see the pieces apart.
    std::jthread writer([&] {
      for (const std::string& piece : c.writes) {
        link.peer->WriteRaw(piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    for (const std::string& want : c.messages) {
      Result<std::string> got = link.conn->Read();
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(PipeConnTest, LargeMessagesTravelWholeBothWays) {
  PipeLink link;
  // 8 MiB is 32 times the connection's 256 KiB read chunk, so the read buffer has to grow and the
  // message is pieced together from many reads.
  std::string big(8 << 20, 'x');
  // One odd byte makes shifted or swapped pieces visible, which a run of equal bytes would hide.
  big[12345] = 'y';
  // The peer needs its own thread: the sockets cannot be counted on to hold 8 MiB, so Write may
  // block until someone reads. It answers only after it has the whole message, so the two sides
  // never wait on each other's writes.
  auto echoed = std::async(std::launch::async, [&] {
    std::optional<std::string> got = link.peer->NextMessage();
    if (got) link.peer->Send(*got);
    return got.has_value();
  });
  ASSERT_FALSE(link.conn->Write(big));
  Result<std::string> back = link.conn->Read();
  ASSERT_TRUE(echoed.get());
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, big);
}

TEST(PipeConnTest, PeerThatClosesEndsTheReadsAfterItsLastMessage) {
  PipeLink link;
  link.peer->Send(R"({"id":1})");
  link.peer->CloseWrite();
  Result<std::string> first = link.conn->Read();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, R"({"id":1})");
  // The read now returns 0 bytes with nothing left in the buffer, which is the orderly end.
  Result<std::string> end = link.conn->Read();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(ErrPipeEnded()));
}

TEST(PipeConnTest, PeerThatClosesInsideAMessageIsAnError) {
  PipeLink link;
  link.peer->WriteRaw(R"({"id":1,"res)");
  link.peer->CloseWrite();
  // The stream ends while bytes without a NUL are still buffered; they are reported as an error
  // and not returned as a short message.
  Result<std::string> got = link.conn->Read();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "pipe: the peer closed its end inside a message");
}

TEST(PipeConnTest, GarbageIsPassedOnAsItCame) {
  PipeLink link;
  // Holds invalid UTF-8 and control bytes but no NUL, the only byte that means anything to the
  // connection.
  const std::string garbage = "\xff\xfe not JSON \x01\x02";
  link.peer->Send(garbage);
  Result<std::string> got = link.conn->Read();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, garbage);
}

TEST(PipeConnTest, PeerThatNeverEndsAMessageIsCutOffAtTheLimit) {
  // Built by hand, not through PipeLink, to set a small limit. Without a NUL, Read gives up once
  // more than 1000 bytes are waiting, rather than buffering on.
  Result<PipePair> pair = NewPipePair();
  ASSERT_TRUE(pair.ok());
  auto conn = NewPipeConn(pair->read_fd, pair->write_fd, /*limit=*/1000);
  PipePeer peer(pair->peer_read_fd, pair->peer_write_fd);
  peer.WriteRaw(std::string(4000, 'g'));
  Result<std::string> got = conn->Read();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrPipeMessageTooLarge()));
}

TEST(PipeConnTest, WriteRefusesWhatItCannotSend) {
  Result<PipePair> pair = NewPipePair();
  ASSERT_TRUE(pair.ok());
  auto conn = NewPipeConn(pair->read_fd, pair->write_fd, /*limit=*/4);
  PipePeer peer(pair->peer_read_fd, pair->peer_write_fd);
  // The limit counts the message without its NUL: with a limit of 4, five bytes are refused and
  // "1234" passes.
  EXPECT_TRUE(conn->Write("12345").Is(ErrPipeMessageTooLarge()));
  EXPECT_EQ(conn->Write(std::string("a\0b", 3)).Text(), "pipe: the message holds a NUL byte");
  ASSERT_FALSE(conn->Write("1234"));
  EXPECT_EQ(peer.NextMessage(), "1234");  // nothing of the refused ones went out
}

TEST(PipeConnTest, WriteToAPeerThatHasGoneFails) {
  PipeLink link;
  link.peer->Close();
  link.peer.reset();
  // No SIGPIPE: this test program does not ignore it.
  Error err;
  // Stops at the first error. The bound of 100 writes, 6400 KiB in all, ends the test even if no
  // write ever fails.
  for (int i = 0; i < 100 && !err; ++i) err = link.conn->Write(std::string(64 << 10, 'x'));
  EXPECT_TRUE(err);
}

TEST(PipeConnTest, CloseEndsABlockedReadAndThePeerSeesTheEnd) {
  PipeLink link;
  auto read = std::async(std::launch::async, [&] { return link.conn->Read(); });
  // Gives the reader time to block. Should Close come first all the same, Read finds the closed
  // flag and returns the same error, so the result does not hang on timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  link.conn->Close();
  Result<std::string> got = read.get();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrPipeClosed()));
  // Close also shut down the sending socket, so the peer sees the end of the stream although the
  // descriptors are still open.
  EXPECT_EQ(link.peer->NextMessage(), std::nullopt);
  EXPECT_TRUE(link.conn->Write("x").Is(ErrPipeClosed()));
  link.conn->Close();  // again: nothing happens
}

TEST(PipeConnTest, CloseEndsAWriteBlockedOnAPeerThatDoesNotRead) {
  PipeLink link;
  // 32 MiB is meant to overfill the socket buffers, so the write stays blocked with no reader.
  // Close sets its flag before the shutdown, which is why the failed send is reported as
  // ErrPipeClosed and not as a system error.
  auto write =
      std::async(std::launch::async, [&] { return link.conn->Write(std::string(32 << 20, 'x')); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  link.conn->Close();
  EXPECT_TRUE(write.get().Is(ErrPipeClosed()));
}

}  // namespace
}  // namespace tavrel::platform
