// Connected Unix-domain sockets of the datagram, stream and sequenced-packet kinds, the abstract
// namespace included, with write deadlines.
//
// Dialing consults the dial hook with the network kind ("unixgram", "unix" or "unixpacket") and
// the address first; a refusal fails the dial with "dial <network> <address>: <the hook's
// error>". An address that begins with "@" names a socket in the abstract namespace (a zero byte
// followed by the rest). DialUnix is safe to call from any thread; a UnixConn is used by one
// thread at a time.
#ifndef TAVREL_PLATFORM_OS_SOCKET_H_
#define TAVREL_PLATFORM_OS_SOCKET_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tavrel::platform::os {

// The user and process at the other end of a connection.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class UnixConn {
 public:
  UnixConn(UnixConn&& other) noexcept;
  UnixConn& operator=(UnixConn&& other) noexcept;
  // Closes the socket.
  ~UnixConn();

  // Sets the time after which a write that has not completed gives up.
  void SetWriteDeadline(std::chrono::system_clock::time_point deadline);

  // Writes data in one call and returns the bytes written, which may be fewer than data's size;
  // fails with "write <network> <address>: <cause>" ("i/o timeout" past the deadline).
  [[nodiscard]] Result<size_t> Write(std::string_view data);

  // Who is at the other end (for a stream socket, as of the connection).
  [[nodiscard]] Result<PeerCredentials> Peer() const;

 private:
  friend Result<UnixConn> DialUnix(std::string_view network, std::string_view address);
  UnixConn(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  int fd_ = -1;
  std::string name_;  // "<network> <address>", for errors
  std::optional<std::chrono::system_clock::time_point> deadline_;  // none: writes wait
};

// Connects to the Unix-domain socket at address. Fails with "dial <network> <address>: <cause>",
// also for an unknown network kind or an address too long for a socket address.
[[nodiscard]] Result<UnixConn> DialUnix(std::string_view network, std::string_view address);

}  // namespace tavrel::platform::os

#endif  // TAVREL_PLATFORM_OS_SOCKET_H_
