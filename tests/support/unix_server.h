// A Unix-domain socket of a test's own that receives datagrams or accepts stream connections,
// bound to a path or, with a leading "@", to an abstract name.
//
// One thread at a time.
#ifndef TAVREL_TESTS_SUPPORT_UNIX_SERVER_H_
#define TAVREL_TESTS_SUPPORT_UNIX_SERVER_H_

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace tavrel::testsupport {

class UnixServer {
 public:
  // type: SOCK_DGRAM, SOCK_STREAM or SOCK_SEQPACKET.
  UnixServer(int type, const std::string& address) : fd_(socket(AF_UNIX, type, 0)) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address.data(), address.size());
    if (address[0] == '@') sa.sun_path[0] = '\0';
    const socklen_t length = offsetof(sockaddr_un, sun_path) + address.size();
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), length), 0) << std::strerror(errno);
    if (type != SOCK_DGRAM) {
      EXPECT_EQ(listen(fd_, 4), 0);
    }
  }
  UnixServer(const UnixServer&) = delete;
  UnixServer& operator=(const UnixServer&) = delete;
  ~UnixServer() { close(fd_); }

  // The next datagram; "(none)" when none is waiting.
  std::string Receive() {
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? "(none)" : std::string(buf, n);
  }

  // The next connection's descriptor, which the caller closes.
  int Accept() { return accept(fd_, nullptr, nullptr); }

  // Everything a connection sends until it closes.
  static std::string ReadAll(int conn) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(conn, buf, sizeof buf)) > 0;) text.append(buf, n);
    return text;
  }

 private:
  int fd_;
};

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_UNIX_SERVER_H_
