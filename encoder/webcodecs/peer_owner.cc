#include "encoder/webcodecs/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/os/file.h"
#include "platform/syserror.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace tavrel::encoder::webcodecs {

using platform::Error;
using platform::Result;
using platform::Sprintf;

namespace {

// One end of a TCP connection: the address in network order (4 bytes for IPv4, 16 for IPv6) and
// the port.
struct Endpoint {
  int family = AF_UNSPEC;
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
};

std::optional<Endpoint> endpointOf(const sockaddr_storage& storage) {
  Endpoint end;
  end.family = storage.ss_family;
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    std::memcpy(end.address.data(), &in.sin_addr, 4);
    end.port = ntohs(in.sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    std::memcpy(end.address.data(), &in6.sin6_addr, 16);
    end.port = ntohs(in6.sin6_port);
  } else {
    return std::nullopt;
  }
  return end;
}

size_t addressBytes(const Endpoint& end) { return end.family == AF_INET ? 4 : 16; }

// Why the socket diagnostics gave no owner: they cannot be asked here, or they found no socket.
enum class DiagFailure { kUnavailable, kNotFound };

// The owner of the TCP socket whose own end is local and whose other end is remote, asked of the
// socket diagnostics on diag as one exact lookup.
Result<uid_t> sockDiagOwner(int diag, const Endpoint& local, const Endpoint& remote,
                            DiagFailure& failure) {
  failure = DiagFailure::kUnavailable;
  if (diag < 0) return Error::New("socket diagnostics: none here");
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& request = message.request;
  request.sdiag_family = static_cast<uint8_t>(local.family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  request.id.idiag_sport = htons(local.port);
  request.id.idiag_dport = htons(remote.port);
  std::memcpy(request.id.idiag_src, local.address.data(), addressBytes(local));
  std::memcpy(request.id.idiag_dst, remote.address.data(), addressBytes(remote));
  request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    return platform::ErrnoError("socket diagnostics: send", errno);
  }
  alignas(nlmsghdr) char reply[8192];
  ssize_t n;
  while ((n = recv(diag, reply, sizeof reply, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) return platform::ErrnoError("socket diagnostics: receive", errno);
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (!NLMSG_OK(header, static_cast<size_t>(n))) {
    return Error::New("socket diagnostics: a short reply");
  }
  if (header->nlmsg_type == NLMSG_ERROR) {
    const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
    if (err == ENOENT) failure = DiagFailure::kNotFound;
    return platform::ErrnoError("socket diagnostics", err);
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return Error::New("socket diagnostics: an unexpected reply");
  }
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
}

// An address and port as /proc/net/tcp and tcp6 write them: each 32-bit word of the address in
// network order, read as a number of this machine, in hex, then the port.
std::string procForm(const Endpoint& end) {
  std::string text;
  for (size_t i = 0; i < addressBytes(end); i += 4) {
    uint32_t word;
    std::memcpy(&word, end.address.data() + i, 4);
    text += platform::text::HexDigits(word, 8);
  }
  return text + ":" + platform::text::HexDigits(end.port, 4);
}

// end as the IPv4-mapped IPv6 address of an IPv4 end, as a dual-stack socket has it.
Endpoint mapped(const Endpoint& end) {
  Endpoint six{.family = AF_INET6, .address = {}, .port = end.port};
  six.address[10] = six.address[11] = 0xff;
  std::memcpy(six.address.data() + 12, end.address.data(), 4);
  return six;
}

// The owner of the socket local <-> remote as the table file lists it.
std::optional<uid_t> procTableOwner(const std::string& file, const Endpoint& local,
                                    const Endpoint& remote) {
  Result<std::string> table = platform::os::ReadFile(file);
  if (!table.ok()) return std::nullopt;
  const std::string want = procForm(local) + " " + procForm(remote);
  for (std::string_view line : platform::text::Split(*table, '\n')) {
    // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..."
    std::vector<std::string_view> fields;
    for (std::string_view field : platform::text::Split(line, ' ')) {
      if (!field.empty()) fields.push_back(field);
    }
    if (fields.size() < 8 || Sprintf("%s %s", fields[1], fields[2]) != want) continue;
    if (std::optional<int64_t> uid = platform::text::WholeNumber(fields[7])) {
      return static_cast<uid_t>(*uid);
    }
  }
  return std::nullopt;
}

Result<uid_t> procOwner(const Endpoint& local, const Endpoint& remote) {
  std::optional<uid_t> owner;
  if (local.family == AF_INET) owner = procTableOwner("/proc/net/tcp", local, remote);
  if (!owner) {
    owner = local.family == AF_INET
                ? procTableOwner("/proc/net/tcp6", mapped(local), mapped(remote))
                : procTableOwner("/proc/net/tcp6", local, remote);
  }
  if (!owner) return Error::New("no such socket in /proc/net/tcp or tcp6");
  return *owner;
}

// The two ends of the connected socket fd: its own and its peer's.
std::optional<std::pair<Endpoint, Endpoint>> endsOf(int fd) {
  sockaddr_storage own{}, peer{};
  socklen_t ownLength = sizeof own, peerLength = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    return std::nullopt;
  }
  std::optional<Endpoint> local = endpointOf(own), remote = endpointOf(peer);
  if (!local || !remote) return std::nullopt;
  return std::pair{*local, *remote};
}

// The owner of the socket at the other end of fd, found by how.
template <class How>
Result<uid_t> peerOwner(int fd, How how) {
  std::optional<std::pair<Endpoint, Endpoint>> ends = endsOf(fd);
  if (!ends) return Error::New("peer owner: not a connected TCP socket");
  // The peer's socket has the two ends the other way round.
  Result<uid_t> owner = how(ends->second, ends->first);
  if (!owner.ok()) return owner.error().Wrap("peer owner");
  return owner;
}

}  // namespace

PeerOwners::PeerOwners()
    : diag_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}

PeerOwners::~PeerOwners() {
  if (diag_ >= 0) close(diag_);
}

Result<uid_t> PeerOwners::Of(int fd) {
  return peerOwner(fd, [this](const Endpoint& local, const Endpoint& remote) -> Result<uid_t> {
    DiagFailure failure;
    Result<uid_t> owner = sockDiagOwner(diag_, local, remote, failure);
    if (owner.ok() || failure == DiagFailure::kNotFound) return owner;
    return procOwner(local, remote);
  });
}

Result<uid_t> PeerOwnerFromTables(int fd) { return peerOwner(fd, procOwner); }

std::optional<uid_t> DebuggingPeerOwner(std::string_view browserAddress) {
  boost::system::result<boost::urls::url_view> url = boost::urls::parse_uri(browserAddress);
  if (!url || !url->has_port()) return std::nullopt;
  const uint16_t port = url->port_number();
  Result<std::vector<std::string>> fds = platform::os::ReadDirNames("/proc/self/fd");
  if (!fds.ok()) return std::nullopt;
  PeerOwners owners;
  for (const std::string& name : *fds) {
    std::optional<int64_t> fd = platform::text::WholeNumber(name);
    if (!fd) continue;
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(static_cast<int>(*fd), SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        type != SOCK_STREAM) {
      continue;
    }
    std::optional<std::pair<Endpoint, Endpoint>> ends = endsOf(static_cast<int>(*fd));
    if (!ends || ends->second.port != port) continue;
    if (Result<uid_t> owner = owners.Of(static_cast<int>(*fd)); owner.ok()) return *owner;
  }
  return std::nullopt;
}

std::string DescribeUser(uid_t uid) {
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return Sprintf("uid %d (%s)", static_cast<int64_t>(uid), found->pw_name);
  }
  return Sprintf("uid %d", static_cast<int64_t>(uid));
}

}  // namespace tavrel::encoder::webcodecs
