/*
 * Exercises DialUnix and UnixConn against real sockets served from the same process. Path sockets
 * live in the test's temporary directory, abstract ones under a name built from the process id.
 * The cases cover delivery, peer credentials, the exact error texts, the dial hook's say and a
 * write that meets its deadline.
 */
#include "platform/os/socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/os/file.h"
#include "platform/text/format.h"
#include "tests/support/recording_hook.h"
#include "tests/support/temp_dir_test.h"
#include "tests/support/unix_server.h"

namespace tavrel::platform::os {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testsupport::DialCheck;
using testsupport::RecordingDialHook;

using Server = testsupport::UnixServer;

class SocketTest : public testsupport::TempDirTest {
 protected:
  // Abstract names have no place in the file system, so the temporary directory cannot keep them
  // apart; the process id does that for test runs in parallel.
  static std::string Abstract() { return Sprintf("@tavrel-socket-test-%d", getpid()); }
};

TEST_F(SocketTest, DatagramToAPath) {
  Server server(SOCK_DGRAM, Path("log"));
  Result<UnixConn> conn = DialUnix("unixgram", Path("log"));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  Result<size_t> n = conn->Write("<38>record");
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(server.Receive(), "<38>record");
}

TEST_F(SocketTest, StreamToAnAbstractNameTellsThePeer) {
  Server server(SOCK_STREAM, Abstract());
  Result<UnixConn> conn = DialUnix("unix", Abstract());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  const int accepted = server.Accept();
  ASSERT_GE(accepted, 0);
  Result<PeerCredentials> peer = conn->Peer();
  ASSERT_TRUE(peer.ok()) << peer.error().Text();
  EXPECT_EQ(peer->uid, getuid());
  // Client and server share one process, so the peer is the test itself.
  EXPECT_EQ(peer->pid, getpid());
  EXPECT_EQ(*conn->Write("text"), 4u);
  // The right side connects before the move assignment closes the old descriptor; that close ends
  // the stream after "text" for the accepted socket.
  conn = DialUnix("unix", Abstract());  // closes the first connection
  EXPECT_EQ(Server::ReadAll(accepted), "text");
  close(accepted);
}

TEST_F(SocketTest, FailuresNameTheDial) {
  Server datagram(SOCK_DGRAM, Path("dgram"));
  // The first three fail in connect, "tcp" in the lookup of the socket type, and the last two
  // while the address is built, as 200 bytes do not fit sun_path.
  const struct {
    std::string network, address, want;
  } cases[] = {
      {"unixgram", Path("missing"), "No such file or directory"},
      {"unix", Path("dgram"), "Protocol wrong type for socket"},
      {"unixpacket", "@tavrel-socket-test-nobody-listens", "Connection refused"},
      {"tcp", Path("dgram"), "unknown network"},
      {"unix", "", "invalid address"},
      {"unix", std::string(200, 'x'), "invalid address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    EXPECT_EQ(DialUnix(c.network, c.address).error().Text(),
              "dial " + c.network + " " + c.address + ": " + c.want);
  }
}

TEST_F(SocketTest, DialAsksTheHookFirst) {
  Server server(SOCK_DGRAM, Path("log"));
  {
    RecordingDialHook hook;
    EXPECT_TRUE(DialUnix("unixgram", Path("log")).ok());
    EXPECT_THAT(hook.checks(), ElementsAre(DialCheck{"unixgram", Path("log")}));
  }
  const Error denied = Error::New("denied");
  RecordingDialHook hook(denied);
  Error err = DialUnix("unixgram", Path("log")).error();
  EXPECT_EQ(err.Text(), "dial unixgram " + Path("log") + ": denied");
  // The added "dial ..." text wraps the hook's error, so its identity must survive for callers
  // that test for it.
  EXPECT_TRUE(err.Is(denied));
}

TEST_F(SocketTest, WriteGivesUpAtTheDeadline) {
  Server server(SOCK_STREAM, Abstract());
  Result<UnixConn> conn = DialUnix("unix", Abstract());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  const int accepted = server.Accept();  // and never read
  // 64 MiB is meant to exceed what the socket buffers take, so that send blocks part of the way
  // through.
  const std::string big(64 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  conn->SetWriteDeadline(std::chrono::system_clock::now() + 200ms);
  Result<size_t> n = conn->Write(big);
  // A timeout after some bytes were queued yields their count, not an error.
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_GT(*n, 0u);
  EXPECT_LT(*n, big.size());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The deadline is a fixed point 200ms after it was set, so after this sleep the next write fails
  // before it reaches send.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(conn->Write("more").error().Text(), "write unix " + Abstract() + ": i/o timeout");
  close(accepted);
}

}  // namespace
}  // namespace tavrel::platform::os
