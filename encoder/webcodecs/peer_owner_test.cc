/*
 * Opens TCP connections over loopback, asks who owns the far end, and compares the answer with the
 * user known to have opened it. The two connection tests look up the same accepted descriptor
 * through the socket diagnostics and then through the proc tables, so both ways must agree. The
 * last tests find the connection from a debugging address alone, and turn a uid into text.
 */
#include "encoder/webcodecs/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/text/format.h"
#include "tests/support/loopback_client.h"
#include "tests/support/media.h"

namespace tavrel::encoder::webcodecs {
namespace {

using testsupport::LoopbackClient;

// A listener on 127.0.0.1 at a port of the kernel's choosing.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    // The port was left 0 for bind, so the number that the kernel chose has to be read back.
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }

  int port() const { return port_; }
  // The next connection's descriptor; the caller closes it.
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  const int fd_;
  int port_ = 0;
};

TEST(PeerOwnerTest, TheOwnerOfAConnectionsOtherEnd) {
  Listener listener;
  LoopbackClient client(listener.port());
  ASSERT_TRUE(client.connected());
  const int accepted = listener.Accept();
  ASSERT_GE(accepted, 0);
  for (bool tables : {false, true}) {
    SCOPED_TRACE(tables ? "from the tables" : "from the socket diagnostics");
    platform::Result<uid_t> owner =
        tables ? PeerOwnerFromTables(accepted) : PeerOwners().Of(accepted);
    ASSERT_TRUE(owner.ok()) << owner.error().Text();
    // The client's socket was opened by this same process, hence its effective user.
    EXPECT_EQ(*owner, geteuid());
  }
  ::close(accepted);
  // Descriptor 0 fails when its two ends are read, before any owner is looked up, so the message
  // is the same whichever lookup is used.
  EXPECT_EQ(PeerOwners().Of(0).error().Text(), "peer owner: not a connected TCP socket")
      << "standard input is no connection";
}

TEST(PeerOwnerTest, AnotherUsersConnection) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  Listener listener;
  // The client waits for an answer for two seconds, so that its socket is there to be seen.
  ASSERT_EQ(std::system((testsupport::AsNobody(platform::Sprintf(
                             "curl -s --max-time 2 http://127.0.0.1:%d/", listener.port())) +
                         " &")
                            .c_str()),
            0);
  // The shell returns at once because of the "&"; this call waits until curl has connected.
  const int accepted = listener.Accept();
  ASSERT_GE(accepted, 0);
  for (bool tables : {false, true}) {
    SCOPED_TRACE(tables ? "from the tables" : "from the socket diagnostics");
    platform::Result<uid_t> owner =
        tables ? PeerOwnerFromTables(accepted) : PeerOwners().Of(accepted);
    ASSERT_TRUE(owner.ok()) << owner.error().Text();
    EXPECT_EQ(*owner, testsupport::kNobodyUid);
  }
  ::close(accepted);
}

TEST(PeerOwnerTest, TheBrowserAtTheOtherEndOfTheDebuggingConnection) {
  Listener browser;
  const std::string address =
      platform::Sprintf("ws://127.0.0.1:%d/devtools/browser/x", browser.port());
  // The listener is a stream socket of this process too, but it has no peer and is passed over.
  EXPECT_EQ(DebuggingPeerOwner(address), std::nullopt) << "no connection yet";
  LoopbackClient debugging(browser.port());
  ASSERT_TRUE(debugging.connected());
  const int accepted = browser.Accept();
  // Both ends are in this process: only the client's descriptor has the listener's port as its
  // peer port, the accepted one has the client's.
  EXPECT_EQ(DebuggingPeerOwner(address), geteuid());
  EXPECT_EQ(DebuggingPeerOwner("not an address"), std::nullopt);
  ::close(accepted);
}

TEST(DescribeUserTest, NameWhenThereIsOne) {
  EXPECT_EQ(DescribeUser(0), "uid 0 (root)");
  // The uid is above the largest signed 32-bit number and must not print as negative.
  EXPECT_EQ(DescribeUser(4000000000u), "uid 4000000000");
}

}  // namespace
}  // namespace tavrel::encoder::webcodecs
