/*
 * Connects Unix-domain sockets and writes to them. DialUnix asks the dial hook, then maps the
 * network kind to a socket type and the address to a sockaddr_un, and creates a descriptor only
 * when all three succeed. The descriptor passes at once to a UnixConn, which owns it from then on:
 * a move leaves -1 behind, so it is closed once. Write turns the absolute deadline into a fresh
 * send timeout on each call.
 */
#include "platform/os/socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/os/hooks.h"
#include "platform/syserror.h"

namespace tavrel::platform::os {

namespace {

std::optional<int> socketType(std::string_view network) {
  if (network == "unix") return SOCK_STREAM;
  if (network == "unixgram") return SOCK_DGRAM;
  if (network == "unixpacket") return SOCK_SEQPACKET;
  return std::nullopt;
}

// The socket address of address and its length; nullopt when it does not fit.
std::optional<std::pair<sockaddr_un, socklen_t>> socketAddress(std::string_view address) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The size must stay below sun_path's, which leaves a zero byte after the longest path; sa was
  // zeroed, so that byte needs no copy.
  if (address.empty() || address.size() >= sizeof sa.sun_path) return std::nullopt;
  std::memcpy(sa.sun_path, address.data(), address.size());
  const bool abstract = address.front() == '@';
  if (abstract) sa.sun_path[0] = '\0';
  // An abstract name is exactly its bytes; a path ends with the zero byte.
  const socklen_t length = offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1);
  // With a two-byte sun_family, "@ab" gives 2 + 3 = 5 and "/ab" gives 2 + 3 + 1 = 6.
  return std::make_pair(sa, length);
}

}  // namespace

UnixConn::UnixConn(UnixConn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      deadline_(other.deadline_) {}

UnixConn& UnixConn::operator=(UnixConn&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    deadline_ = other.deadline_;
  }
  return *this;
}

UnixConn::~UnixConn() {
  if (fd_ >= 0) close(fd_);
}

void UnixConn::SetWriteDeadline(std::chrono::system_clock::time_point deadline) {
  deadline_ = deadline;
}

Result<size_t> UnixConn::Write(std::string_view data) {
  if (deadline_) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        *deadline_ - std::chrono::system_clock::now());
    // A zero timeval would mean no timeout at all, so a deadline that is due, or less than a
    // microsecond away, has to fail here.
    if (left.count() <= 0) return Error::New("write " + name_ + ": i/o timeout");
    const timeval tv{static_cast<time_t>(left.count() / 1000000),
                     static_cast<suseconds_t>(left.count() % 1000000)};
    if (setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      return ErrnoError("write " + name_, errno);
    }
  }
  ssize_t n;
  // An interrupted send has queued nothing, so repeating it with the whole of data duplicates no
  // bytes.
  while ((n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (n >= 0) return static_cast<size_t>(n);
  // This is how the kernel reports that SO_SNDTIMEO ran out before any byte was taken.
  if (errno == EAGAIN || errno == EWOULDBLOCK)
    return Error::New("write " + name_ + ": i/o timeout");
  return ErrnoError("write " + name_, errno);
}

Result<PeerCredentials> UnixConn::Peer() const {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    return ErrnoError("peer credentials " + name_, errno);
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

Result<UnixConn> DialUnix(std::string_view network, std::string_view address) {
  std::string name = std::string(network).append(" ").append(address);
  const std::string what = "dial " + name;
  if (Error e = CheckDial(network, address)) return e.Wrap(what);
  const std::optional<int> type = socketType(network);
  if (!type) return Error::New(what + ": unknown network");
  const auto sa = socketAddress(address);
  if (!sa) return Error::New(what + ": invalid address");
  const int fd = socket(AF_UNIX, *type | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError(what, errno);
  // Owning fd before connect lets the failure return below close it; errno is read before that
  // close happens.
  UnixConn conn(fd, std::move(name));
  // A Unix-domain connect completes or fails at once.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa->first), sa->second) != 0) {
    return ErrnoError(what, errno);
  }
  return conn;
}

}  // namespace tavrel::platform::os
