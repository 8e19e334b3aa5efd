// A WebSocket server on 127.0.0.1 that plays the browser's side of debugging connections in
// tests. It records each connection's opening handshake and every message it receives, byte for
// byte, answers through a handler, and sends what a test asks for: replies, events, errors,
// delayed, huge, fragmented or compressed messages, raw bytes, pings, close frames, or a dropped
// connection. It takes any number of connections on any path (/devtools/browser/..., and
// /devtools/page/<id>).
//
// The server runs on a thread of its own, where handlers are called. All methods of FakeBrowser
// and Peer are safe to call from any thread, handlers included. A Peer may outlive its server;
// what it is asked to send then is dropped.
#ifndef TAVREL_TESTS_SUPPORT_FAKE_BROWSER_H_
#define TAVREL_TESTS_SUPPORT_FAKE_BROWSER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::testsupport {

// How long the waiting calls below wait by default.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(10);

// One client connection to a FakeBrowser: a cheap handle that may be copied.
class Peer {
 public:
  struct Message {
    std::string text;
    // The bytes read from the socket since the previous message: a compressed message takes
    // fewer than its text. Exact when the client sends one message at a time.
    size_t wire_bytes = 0;
  };

  // The opening handshake: the request target ("/devtools/page/T1?x=1"), the value of a request
  // header ("" when absent), and whether per-message compression was agreed.
  const std::string& target() const;
  std::string Header(std::string_view name) const;
  bool compressed() const;

  // The next message received and not yet taken; nullopt when none comes within timeout or the
  // connection has ended with none left.
  std::optional<Message> NextMessage(std::chrono::milliseconds timeout = kWaitLimit);
  // The payload of the next pong received, as NextMessage.
  std::optional<std::string> NextPong(std::chrono::milliseconds timeout = kWaitLimit);
  // Waits until the connection has ended; false when it has not within timeout.
  bool WaitEnded(std::chrono::milliseconds timeout = kWaitLimit);

  // Sending, in call order. Send writes one text message, compressed when compression was
  // agreed (in frames of at most 1 MiB then); SendAfter does so once delay has passed, while
  // later sends go ahead. SendFragmented writes one message in one frame per fragment; SendRaw
  // writes bytes to the socket as they are; SendClose a close frame; Drop closes the socket.
  void Send(std::string message);
  void SendAfter(std::chrono::milliseconds delay, std::string message);
  void SendFragmented(std::vector<std::string> fragments);
  void SendRaw(std::string bytes);
  void Ping(std::string payload);
  void SendClose(uint16_t code, std::string reason);
  void Drop();

 private:
  friend class FakeBrowser;
  struct Session;
  explicit Peer(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  std::shared_ptr<Session> session_;
};

class FakeBrowser {
 public:
  // Called on the server's thread with each message received.
  using Handler = std::function<void(const std::string& message, Peer& peer)>;

  struct Options {
    Handler handler;          // none: messages are only recorded
    bool compression = true;  // agree to per-message compression when the client offers it
  };

  // Listens on a free port of 127.0.0.1. Aborts the test program when it cannot.
  FakeBrowser();
  explicit FakeBrowser(Options options);
  ~FakeBrowser();
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  uint16_t port() const;
  // "ws://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path) const;
  std::string BrowserURL() const { return URL("/devtools/browser/fake"); }

  // The next connection whose opening handshake has succeeded, in order; nullopt when none
  // comes within timeout.
  std::optional<Peer> NextPeer(std::chrono::milliseconds timeout = kWaitLimit);

  // A handler that answers each call with the result (JSON text) given for its method, and
  // other calls with the browser's error for an unknown method.
  static Handler Replies(std::map<std::string, std::string, std::less<>> results);
  // The reply to call (a request's JSON text) with result (JSON text), the error reply, and an
  // event with params (JSON text).
  static std::string Reply(std::string_view call, std::string_view result);
  static std::string ErrorReply(std::string_view call, int code, std::string_view message,
                                std::string_view data = "");
  static std::string Event(std::string_view method, std::string_view params);

 private:
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_FAKE_BROWSER_H_
