// Who is at the other end of a TCP connection on this machine: the user that owns the peer's
// socket, as the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag) report it by the
// connection's address pair, or, where those cannot be asked, as /proc/net/tcp and tcp6 list it.
//
// The local origin takes a connection only from a peer socket owned by a user it serves; the
// owner of the browser that the program attaches to is the owner of the peer of its debugging
// connection. Pure functions of the system's state; safe to call from any thread.
#ifndef TAVREL_ENCODER_WEBCODECS_PEER_OWNER_H_
#define TAVREL_ENCODER_WEBCODECS_PEER_OWNER_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tavrel::encoder::webcodecs {

// Looks up the owners of the peers of connections. The socket-diagnostics socket is opened once,
// at construction, so that a lookup needs no descriptor of its own: peers are still told apart
// when this process is out of descriptors. Used by one thread at a time.
class PeerOwners {
 public:
  PeerOwners();
  PeerOwners(const PeerOwners&) = delete;
  PeerOwners& operator=(const PeerOwners&) = delete;
  ~PeerOwners();

  // The owner of the socket at the other end of the connected TCP socket fd. Fails when fd is
  // not a connected TCP socket, or when the peer's socket is not found on this machine (it has
  // closed, or it lies elsewhere).
  [[nodiscard]] platform::Result<uid_t> Of(int fd);

 private:
  int diag_ = -1;  // the socket-diagnostics socket; -1 where there is none
};

// As PeerOwners::Of, from /proc/net/tcp and tcp6 only: what the lookup falls back to where the
// socket diagnostics cannot be asked.
[[nodiscard]] platform::Result<uid_t> PeerOwnerFromTables(int fd);

// The owner of the peer of this process's TCP connection to the port of the debugging address
// browserAddress ("ws://host:port/..."), the browser's own socket; nullopt when there is no such
// connection, or its peer is not on this machine.
std::optional<uid_t> DebuggingPeerOwner(std::string_view browserAddress);

// "uid N (name)", or "uid N" for a user without a name.
std::string DescribeUser(uid_t uid);

}  // namespace tavrel::encoder::webcodecs

#endif  // TAVREL_ENCODER_WEBCODECS_PEER_OWNER_H_
