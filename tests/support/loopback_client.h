// A plain TCP client for tests of servers on 127.0.0.1: raw bytes out, what comes back and
// whether the server closed, each wait with a time limit; and a command line that runs a program
// as another user.
//
// A LoopbackClient is used by one thread at a time; the functions are safe from any thread.
#ifndef TAVREL_TESTS_SUPPORT_LOOPBACK_CLIENT_H_
#define TAVREL_TESTS_SUPPORT_LOOPBACK_CLIENT_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

namespace tavrel::testsupport {

// The id and name of the unprivileged user that tests run clients as.
inline constexpr uid_t kNobodyUid = 65534;

class LoopbackClient {
 public:
  // Connects to 127.0.0.1:port; connected() says whether that worked.
  explicit LoopbackClient(int port);
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;
  ~LoopbackClient();

  bool connected() const { return fd_ >= 0; }

  // Sends every byte; false once the server has closed (or reset) the connection.
  bool Send(std::string_view bytes);

  struct Received {
    std::string bytes;
    bool closed = false;  // the server closed (or reset) the connection within the limit
  };
  // What arrives until the server closes the connection, or limit passes.
  Received Receive(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

// The port of an address "http://127.0.0.1:<port>/...".
int PortOf(const std::string& url);

// command run as the user nobody (with its group and no others), through setpriv; the caller
// must be root.
std::string AsNobody(const std::string& command);

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_LOOPBACK_CLIENT_H_
