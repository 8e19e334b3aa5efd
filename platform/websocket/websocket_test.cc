/*
 * Drives the WebSocket client over loopback connections and compares what both ends see, down to
 * frame sizes and exact error texts. Ordinary exchanges run against a FakeBrowser: dial() connects
 * and takes the server's end as a Peer, so a test can write on one side and read on the other.
 * Replies that a proper server would not give come from RawServer, which sends whatever text a
 * test composes, and odd frames from frame() through Peer::SendRaw. A failed dial() leaves its
 * Link partly empty, so tests check both halves before using them. The last tests cover
 * FakeBrowser itself, on which the others rest.
 */
#include "platform/websocket/websocket.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/websocket/internal/frame.h"
#include "tests/support/fake_browser.h"
#include "tests/support/media.h"
#include "tests/support/raw_call.h"
#include "tests/support/recording_hook.h"

namespace tavrel::platform::websocket {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::FakeBrowser;
using testsupport::Peer;
using namespace std::chrono_literals;

// Compared as a whole with the request's Sec-WebSocket-Extensions header, so the order of the
// parameters and the spacing between them count too.
constexpr std::string_view kOffer =
    "permessage-deflate; server_no_context_takeover; client_no_context_takeover";

// Sets only the offer; whether messages are compressed also depends on the server's answer, so
// tests pair this with accepting().
Options compressed() {
  Options options;
  options.compression = true;
  return options;
}

// A fake browser that agrees to compression or not.
FakeBrowser::Options accepting(bool compression) {
  FakeBrowser::Options options;
  options.compression = compression;
  return options;
}

// A text that compresses well, like protocol requests do.
std::string compressible(size_t n) {
  // Repeats a 49-byte line until n is reached and then cuts to exactly n bytes: for 1000, 21
  // copies make 1029 bytes and the last 29 are dropped. The result depends on n alone, so a test
  // can build the expected text again instead of keeping it. For 0 it is empty.
  std::string text;
  while (text.size() < n) text += "{\"id\":7,\"method\":\"Runtime.evaluate\",\"params\":{}}\n";
  text.resize(n);
  return text;
}

// A frame as the server would send it.
std::string frame(uint8_t opcode, std::string_view payload, bool fin = true, bool rsv1 = false,
                  bool masked = false) {
  // The payload is appended as it is, even with masked or rsv1 set: the flags change the header
  // only. That is enough for tests of frames that the client refuses by their header; a caller
  // that wants valid compressed data must pass it already compressed.
  internal::FrameHeader header{
      .fin = fin, .rsv1 = rsv1, .opcode = opcode, .masked = masked, .length = payload.size()};
  char head[internal::kMaxHeaderSize];
  return std::string(head, internal::EncodeHeader(header, head)).append(payload);
}

// A connection to a fake browser and the server's side of it.
struct Link {
  // Null when the dial failed.
  std::unique_ptr<MessageConn> conn;
  // Empty when the dial failed or the server reported no connection in time.
  std::optional<Peer> peer;
};

// Dials and then waits for the server's end, so connections made one after another are each
// matched with their own peer. The checks are EXPECT because ASSERT can only be used in functions
// that return void; callers therefore have to stop by themselves on an incomplete Link.
Link dial(FakeBrowser& fake, const Options& options,
          std::string_view path = "/devtools/browser/fake") {
  Link link;
  auto conn = Dial(Context::Background(), fake.URL(path), options);
  EXPECT_TRUE(conn.ok()) << conn.error().Text();
  if (!conn.ok()) return link;
  link.conn = std::move(conn).value();
  link.peer = fake.NextPeer();
  EXPECT_TRUE(link.peer) << "no connection arrived";
  return link;
}

// The text of the next message the peer receives; "" when none comes.
std::string nextText(Peer& peer) {
  // A missing message is recorded as a failure here, so the "" returned for it cannot pass
  // unnoticed as an empty message.
  std::optional<Peer::Message> message = peer.NextMessage();
  EXPECT_TRUE(message) << "no message arrived";
  return message ? message->text : "";
}

// A TCP listener on 127.0.0.1 that never accepts, or that answers the first connection's
// request with what answer makes of it, and keeps the connection open.
class RawServer {
 public:
  using Answer = std::function<std::string(std::string_view request)>;

  // Answers the first connection's first read with answer, when given. backlog is listen's.
  explicit RawServer(Answer answer = nullptr, int backlog = 8)
      : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    // sin_port stays 0, which lets the kernel choose a free port, and getsockname reads back the
    // one chosen. Tests running at the same time therefore do not compete for a fixed port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(fd_, backlog), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    // Without an answer no thread starts and accept is never called. The kernel still completes
    // connections into the backlog, so a client gets connected and then hears nothing.
    if (!answer) return;
    // answer is captured by copy because the thread outlives the constructor's parameter.
    answerer_ = std::jthread([this, answer] {
      conn_ = accept(fd_, nullptr, nullptr);
      char request[4096];
      // A single read has to bring the whole request, at most 4096 bytes; the short request of a
      // loopback client arrives in one piece. A failed accept counts as a failed read, so both end
      // the thread in the same way.
      const ssize_t n = conn_ < 0 ? -1 : read(conn_, request, sizeof request);
      if (n <= 0) return;
      const std::string reply = answer(std::string_view(request, n));
      EXPECT_EQ(write(conn_, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    });
  }
  ~RawServer() {
    // The order matters: shutdown wakes a thread still blocked in accept, for example when no
    // client ever came, and assigning an empty jthread then joins it. Only after the join is conn_
    // settled and fd_ no longer in use, so both can be closed.
    shutdown(fd_, SHUT_RDWR);
    answerer_ = {};
    if (conn_ >= 0) close(conn_);
    close(fd_);
  }

  uint16_t port() const { return port_; }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  const int fd_;
  // Written by the answering thread and read by the destructor after the join. It stays open until
  // then, so that a client sees silence after the reply and not the end of the connection.
  int conn_ = -1;
  uint16_t port_ = 0;
  std::jthread answerer_;
};

// The header lines of a successful opening handshake answering request.
std::string switchingProtocols(std::string_view request) {
  // The accept value is derived from the client's random key, so it has to be computed for each
  // request. The key is what stands between this header name, spelled exactly so, and the end of
  // its line.
  constexpr std::string_view kKey = "Sec-WebSocket-Key: ";
  const size_t start = request.find(kKey) + kKey.size();
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  boost::beast::websocket::detail::make_sec_ws_accept(
      accept, request.substr(start, request.find('\r', start) - start));
  // Ends after the last header line without the blank line that closes the header, so that callers
  // can add further header lines first. Each caller appends the final "\r\n" itself.
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         std::string(accept.data(), accept.size()) + "\r\n";
}

TEST(DialTest, HandshakeOffersCompressionExactlyWhenAsked) {
  FakeBrowser fake;
  for (bool compression : {true, false}) {
    SCOPED_TRACE(compression ? "compression" : "no compression");
    Options options;
    options.compression = compression;
    // The query and its %20 must reach the server unchanged, neither decoded nor escaped a second
    // time.
    Link link = dial(fake, options, "/devtools/page/T1?x=1&y=%20");
    ASSERT_TRUE(link.conn && link.peer);
    EXPECT_EQ(link.peer->target(), "/devtools/page/T1?x=1&y=%20");
    EXPECT_EQ(link.peer->Header("Host"), "127.0.0.1:" + std::to_string(fake.port()));
    EXPECT_EQ(link.peer->Header("Upgrade"), "websocket");
    EXPECT_EQ(link.peer->Header("Sec-WebSocket-Version"), "13");
    EXPECT_EQ(link.peer->Header("Sec-WebSocket-Extensions"), compression ? kOffer : "");
    EXPECT_EQ(link.peer->compressed(), compression);
  }
}

TEST(DialTest, ClosedPortFails) {
  // The port is one that the kernel has just handed out and that is closed again when the block
  // ends, so nothing is expected to listen there.
  int port;
  {
    RawServer gone;
    port = std::stoi(gone.URL().substr(15));
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto conn = Dial(Context::Background(), "ws://" + address + "/", {});
  ASSERT_FALSE(conn.ok());
  // Only the start is compared, since the reason after it is the system's own text.
  EXPECT_THAT(conn.error().Text(), StartsWith("dial tcp " + address + ": connect: "));
}

TEST(DialTest, BadAddressFails) {
  // The large ports would turn into valid ones if they were cut to a smaller integer: 99999
  // becomes 34463 and 65536 becomes 0 in 16 bits, and 4294967297 becomes 1 in 32 bits. The
  // expected text is that of a bad address and not of a failed connection, so parsing has to
  // refuse them.
  for (const char* url :
       {"http://127.0.0.1:1/", "ws://", "ws:/path", "127.0.0.1:80", "", "ws://127.0.0.1:99999/x",
        "ws://127.0.0.1:65536/x", "ws://127.0.0.1:0/x", "ws://127.0.0.1:/x",
        "ws://127.0.0.1:4294967297/x"}) {
    SCOPED_TRACE(url);
    auto conn = Dial(Context::Background(), url, {});
    ASSERT_FALSE(conn.ok());
    EXPECT_THAT(conn.error().Text(), StartsWith("websocket: bad address"));
  }
}

TEST(DialTest, BadHandshakeFails) {
  // The replies go wrong at successive points: the status, the accept value, the missing Upgrade
  // header, and a first line that is not HTTP. For the last one only the common prefix is
  // expected, as the detail comes from the HTTP parser.
  struct Case {
    std::string reply, error;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", "status 404"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: wrong\r\n\r\n",
       "wrong Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n", "no upgrade"},
      {"nonsense\r\n\r\n", "websocket: handshake: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    RawServer server([&c](std::string_view) { return c.reply; });
    auto conn = Dial(Context::Background(), server.URL(), compressed());
    ASSERT_FALSE(conn.ok());
    EXPECT_THAT(conn.error().Text(), HasSubstr(c.error));
  }
}

TEST(DialTest, KeepsWhatArrivesWithTheHandshake) {
  // Header and frame go out in one write, so the client's read of the header is likely to bring in
  // the frame as well. Those extra bytes have to be passed on to the first Read; dropped, they
  // would leave it waiting forever.
  RawServer server([](std::string_view request) {
    return switchingProtocols(request) + "\r\n" + frame(internal::kText, "right away");
  });
  auto conn = Dial(Context::Background(), server.URL(), {});
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  auto message = (*conn)->Read();
  ASSERT_TRUE(message.ok()) << message.error().Text();
  EXPECT_EQ(*message, "right away");
}

TEST(DialTest, AgreesToCompressionAsTheServerSays) {
  // An extension may be used only if the client offered it and understands the answer, so
  // everything else has to fail the dial. Window sizes run from 8 to 15 bits: 10 and 12 are
  // accepted, 7 is not.
  struct Case {
    const char* name;
    std::string extensions;  // the response's Sec-WebSocket-Extensions line
    bool offer;
    const char* error;  // "": the dial succeeds
  } cases[] = {
      {"plain", "", true, ""},
      {"accepted", "Sec-WebSocket-Extensions: permessage-deflate\r\n", true, ""},
      {"with window bits",
       "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=10; "
       "server_max_window_bits=12\r\n",
       true, ""},
      {"not offered", "Sec-WebSocket-Extensions: permessage-deflate\r\n", false,
       "unexpected extensions"},
      {"unknown extension", "Sec-WebSocket-Extensions: x-webkit-deflate-frame\r\n", true,
       "unexpected extensions"},
      {"bad window bits",
       "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=7\r\n", true,
       "unexpected extensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&c](std::string_view request) {
      return switchingProtocols(request) + c.extensions + "\r\n";
    });
    Options options;
    options.compression = c.offer;
    auto conn = Dial(Context::Background(), server.URL(), options);
    // An empty error marks the cases in which the dial has to succeed.
    if (*c.error == '\0') {
      EXPECT_TRUE(conn.ok()) << conn.error().Text();
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_THAT(conn.error().Text(), HasSubstr(c.error));
    }
  }
}

TEST(DialTest, EndsWithTheContextsError) {
  RawServer silent;  // accepts connections into its backlog and never answers
  auto cancelled = WithCancel(Context::Background());
  cancelled.cancel();
  auto expiring = WithTimeout(Context::Background(), 50ms);
  auto cancelled_later = WithCancel(Context::Background());
  // Declared after cancelled_later, so it is joined before the context it refers to is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancelled_later.cancel();
  });
  struct Case {
    const char* name;
    Context ctx;
    const Error& err;
  } cases[] = {
      {"cancelled before", cancelled.ctx, ErrCanceled()},
      {"deadline during handshake", expiring.ctx, ErrDeadlineExceeded()},
      {"cancelled during handshake", cancelled_later.ctx, ErrCanceled()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial(c.ctx, silent.URL(), {});
    ASSERT_FALSE(conn.ok());
    // Is compares with the context's own error, so a caller can tell a cancelled dial from an
    // expired one without reading the text.
    EXPECT_TRUE(conn.error().Is(c.err)) << conn.error().Text();
  }
}

TEST(DialTest, APeerThatNeverAnswersRunsOutOfTime) {
  RawServer silent;  // accepts connections into its backlog and never answers
  Options options;
  options.dial_timeout = 100ms;
  const auto start = Clock::now();
  auto conn = Dial(Context::Background(), silent.URL(), options);
  // A wide margin over the 100 ms limit: it tells a working timeout from a hanging dial without
  // failing on a slow machine.
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_FALSE(conn.ok());
  // The kernel has completed the connection, so the limit runs out in the handshake and the text
  // names that step, not the connect.
  EXPECT_EQ(conn.error().Text(), "websocket: handshake: no answer within 100ms");
}

TEST(DialTest, APeerThatNeverAcceptsRunsOutOfTime) {
  // A listening socket whose backlog is full: further connections get no answer at all.
  RawServer full(nullptr, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(full.port());
  std::vector<int> fillers;
  // Linux still queues one connection with a backlog of 0, so several fillers make sure that the
  // queue is full. They are non-blocking because those that find no room would otherwise block the
  // test itself; for the same reason the results of connect are not checked.
  for (int i = 0; i < 3; ++i) {
    fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    connect(fillers.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // Gives the fillers time to take their place in the queue before the dial under test starts.
  std::this_thread::sleep_for(50ms);
  const std::string address = "127.0.0.1:" + std::to_string(full.port());
  Options options;
  options.dial_timeout = 200ms;
  auto conn = Dial(Context::Background(), "ws://" + address + "/", options);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(), "dial tcp " + address + ": connect: no answer within 200ms");
  for (int filler : fillers) close(filler);
}

TEST(DialTest, AsksTheDialHookFirst) {
  FakeBrowser fake;
  const std::string address = "127.0.0.1:" + std::to_string(fake.port());
  {
    // This hook refuses the dial and records the request. The block ends its life before the
    // second hook, which has no error to return, is made.
    testsupport::RecordingDialHook hook(Error::New("not here"));
    auto conn = Dial(Context::Background(), fake.URL("/x"), {});
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Text(), "dial tcp " + address + ": not here");
    EXPECT_THAT(hook.checks(), ::testing::ElementsAre(testsupport::DialCheck{"tcp", address}));
  }
  // The error text alone would not show that the refusal came before the connection, so the server
  // is asked too.
  EXPECT_FALSE(fake.NextPeer(100ms)) << "connected despite the hook";
  testsupport::RecordingDialHook allowing;
  Link link = dial(fake, {});
  EXPECT_TRUE(link.conn && link.peer);
}

TEST(WebSocketTest, RoundTripsCompressedOrNot) {
  // Compression needs the offer, the server's consent and a size within the threshold; each plain
  // case lacks exactly one of them. The two sizes around kCompressionThreshold show that the limit
  // itself, 1024 bytes, is still compressed while 1025 is not.
  struct Case {
    const char* name;
    bool offer, accept;
    size_t size;
    bool on_wire_compressed;
  } cases[] = {
      {"small, both compress", true, true, 1000, true},
      {"above the threshold", true, true, kCompressionThreshold + 1, false},
      {"at the threshold", true, true, kCompressionThreshold, true},
      {"server declines", true, false, 1000, false},
      {"client does not offer", false, true, 1000, false},
      {"empty message", true, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowser fake(accepting(c.accept));
    Options options;
    options.compression = c.offer;
    Link link = dial(fake, options);
    ASSERT_TRUE(link.conn && link.peer);
    const std::string text = compressible(c.size);
    ASSERT_FALSE(link.conn->Write(text));
    auto got = link.peer->NextMessage();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, text);
    if (c.on_wire_compressed) {
      // The repeated text shrinks far below a quarter; the 16 bytes leave room for the header and
      // for the empty message, whose bound is 16. For 1000 bytes the bound is 266.
      EXPECT_LT(got->wire_bytes, c.size / 4 + 16);
    } else {
      // A plain frame carries the whole text plus its header, so it is always larger than the
      // text.
      EXPECT_GT(got->wire_bytes, c.size);
    }
    // The same text comes back from the server, which tests the reading side with the same
    // agreement.
    link.peer->Send(text);
    auto back = link.conn->Read();
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, text);
  }
}

TEST(WebSocketTest, WriteRefusesFramesLargerThanTheWriteBuffer) {
  FakeBrowser fake;
  Options options;
  // The header is 2 bytes, 2 more for a length above 125 and 4 for the mask that clients must
  // send. So 1000 bytes fit exactly and 1001 make 1009, one too many.
  options.write_buffer_size = 1008;  // a 1000-byte payload with its 8-byte header
  Link link = dial(fake, options);
  ASSERT_TRUE(link.conn && link.peer);
  EXPECT_TRUE(link.conn->Write(std::string(1001, 'x')).Is(ErrMessageTooLarge()));
  EXPECT_EQ(ErrMessageTooLarge().Text(), "websocket: message too large");
  // Written after the refusal on purpose: a refused message must put nothing on the wire and leave
  // the connection usable, so this one is the first to arrive.
  ASSERT_FALSE(link.conn->Write(std::string(1000, 'y')));
  auto got = link.peer->NextMessage();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, std::string(1000, 'y'));
}

TEST(WebSocketTest, LargeMessageIsCompressedWhenOnlyThatFits) {
  FakeBrowser fake;
  Options options = compressed();
  options.write_buffer_size = 2000;
  // With 5000 bytes well above this threshold, the message would normally go out plain. Its plain
  // frame of 5008 bytes exceeds the 2000 allowed, so the client has to fall back to compression.
  options.compression_threshold = 100;
  Link link = dial(fake, options);
  ASSERT_TRUE(link.conn && link.peer);
  const std::string text = compressible(5000);
  ASSERT_FALSE(link.conn->Write(text));
  auto got = link.peer->NextMessage();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, text);
  EXPECT_LT(got->wire_bytes, 2000u);
  // Text that hardly compresses does not fit either way, so the fallback ends in the same error as
  // without compression.
  EXPECT_TRUE(link.conn->Write(testsupport::Base64Noise(5000)).Is(ErrMessageTooLarge()));
}

TEST(WebSocketTest, ReadsFragmentedMessages) {
  for (bool compression : {true, false}) {
    SCOPED_TRACE(compression ? "compressed" : "plain");
    FakeBrowser fake(accepting(compression));
    Link link = dial(fake, compressed());
    ASSERT_TRUE(link.conn && link.peer);
    // The empty middle fragment must neither end the message nor count as an error. When
    // compressed, only the first frame carries RSV1 and the fragments form one compressed stream,
    // so they have to be joined before or while inflating.
    link.peer->SendFragmented({"{\"method\":", "", "\"Runtime.bindingCalled\"}"});
    auto message = link.conn->Read();
    ASSERT_TRUE(message.ok()) << message.error().Text();
    EXPECT_EQ(*message, "{\"method\":\"Runtime.bindingCalled\"}");
  }
}

TEST(WebSocketTest, AnswersPingsEvenBetweenFragments) {
  FakeBrowser fake;
  Link link = dial(fake, {});
  ASSERT_TRUE(link.conn && link.peer);
  link.peer->Ping("one");
  // Control frames may come between the fragments of a message. The ping must be answered without
  // its payload getting into the text or the message being cut off.
  link.peer->SendRaw(frame(internal::kText, "ab", false) + frame(internal::kPing, "two") +
                     frame(internal::kContinuation, "cd"));
  auto message = link.conn->Read();
  ASSERT_TRUE(message.ok()) << message.error().Text();
  EXPECT_EQ(*message, "abcd");
  // Both pongs result from the single Read above, which handles pings on its way to the message;
  // they repeat the pings' payloads in order.
  EXPECT_EQ(link.peer->NextPong(), "one");
  EXPECT_EQ(link.peer->NextPong(), "two");
}

TEST(WebSocketTest, Reads50MegabyteMessages) {
  for (bool compression : {false, true}) {
    SCOPED_TRACE(compression ? "compressed" : "plain");
    FakeBrowser fake(accepting(compression));
    Link link = dial(fake, compressed());
    ASSERT_TRUE(link.conn && link.peer);
    // 52,428,800 bytes need the 64-bit length form of the frame header and many reads from the
    // socket.
    const std::string text = testsupport::Base64Noise(50 << 20);
    link.peer->Send(text);
    auto message = link.conn->Read();
    ASSERT_TRUE(message.ok()) << message.error().Text();
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not 50 MB of text.
    EXPECT_TRUE(*message == text) << "sizes " << message->size() << " and " << text.size();
  }
}

TEST(WebSocketTest, EndOfConnectionEndsRead) {
  // Each end is a captureless lambda acting on the server's side. The server declines compression
  // although the client offers it, which makes the RSV1 frame an error; the long ping is one byte
  // over the 125 that a control frame may carry.
  struct Case {
    const char* name;
    void (*end)(Peer&);
    const char* error;
  } cases[] = {
      {"close frame", [](Peer& p) { p.SendClose(1001, "going away"); },
       "websocket: close 1001: going away"},
      {"dropped", [](Peer& p) { p.Drop(); }, "websocket: read: unexpected EOF"},
      {"masked frame", [](Peer& p) { p.SendRaw(frame(internal::kText, "x", true, false, true)); },
       "websocket: protocol error: masked frame or reserved bits set"},
      {"stray continuation", [](Peer& p) { p.SendRaw(frame(internal::kContinuation, "x")); },
       "websocket: protocol error: continuation outside a message"},
      {"unknown opcode", [](Peer& p) { p.SendRaw(frame(3, "x")); },
       "websocket: protocol error: opcode 3"},
      {"compressed without agreement",
       [](Peer& p) { p.SendRaw(frame(internal::kText, "x", true, true)); },
       "websocket: protocol error: unexpected compressed frame"},
      {"long ping", [](Peer& p) { p.SendRaw(frame(internal::kPing, std::string(126, 'p'))); },
       "websocket: protocol error: invalid control frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowser fake(accepting(false));
    Link link = dial(fake, compressed());
    ASSERT_TRUE(link.conn && link.peer);
    c.end(*link.peer);
    auto message = link.conn->Read();
    ASSERT_FALSE(message.ok());
    EXPECT_EQ(message.error().Text(), c.error);
    // The first error sticks: a later Read reports the same one and does not try to go on from the
    // middle of a broken stream.
    EXPECT_EQ(link.conn->Read().error().Text(), c.error) << "a later Read";
    // The client has to end the connection as well, not just report the error.
    EXPECT_TRUE(link.peer->WaitEnded());
  }
}

TEST(WebSocketTest, InvalidCompressedDataEndsRead) {
  FakeBrowser fake;
  Link link = dial(fake, compressed());
  ASSERT_TRUE(link.conn && link.peer);
  // Compression is agreed here, so the frame passes the header checks and fails only when its
  // payload is inflated.
  link.peer->SendRaw(frame(internal::kText, "\xff\xff\xff\xff", true, true));
  auto message = link.conn->Read();
  ASSERT_FALSE(message.ok());
  EXPECT_EQ(message.error().Text(), "websocket: invalid compressed message");
}

TEST(WebSocketTest, CloseFromAnotherThreadUnblocksRead) {
  FakeBrowser fake;
  Link link = dial(fake, compressed());
  ASSERT_TRUE(link.conn && link.peer);
  Error read_err;
  std::jthread reader([&] { read_err = link.conn->Read().error(); });
  // The outcome does not depend on this sleep: if Close comes first, Read has to return the same
  // error.
  std::this_thread::sleep_for(20ms);  // most likely blocked in Read by now
  link.conn->Close();
  // The join also makes it valid to look at read_err, which the other thread wrote.
  reader.join();
  EXPECT_TRUE(read_err.Is(ErrClosed())) << read_err.Text();
  EXPECT_TRUE(link.conn->Write("late").Is(ErrClosed()));
  EXPECT_TRUE(link.conn->Read().error().Is(ErrClosed()));
  // A second Close must do no harm.
  link.conn->Close();
  EXPECT_TRUE(link.peer->WaitEnded());
}

TEST(WebSocketTest, ReadsAndWritesAtOnce) {
  constexpr int kMessages = 300;
  // Echoes every message after a ping, so that the client's pongs and writes interleave.
  FakeBrowser fake({.handler = [](const std::string& message, Peer& peer) {
    // The client answers each ping from its reading thread while the writer sends messages, so
    // pongs and messages compete for the socket. Frames mixed into each other would break the
    // stream for the server.
    peer.Ping("p");
    peer.Send(message);
  }});
  Link link = dial(fake, compressed());
  ASSERT_TRUE(link.conn && link.peer);
  std::jthread writer([&] {
    for (int i = 0; i < kMessages; ++i) {
      // Sizes grow from 0 to 149,201 bytes. The first three, 0, 499 and 998, are compressed and
      // the rest go plain; from i = 132, at 65,868 bytes, the header needs its 64-bit length.
      ASSERT_FALSE(link.conn->Write(compressible(i * 499)));
    }
  });
  for (int i = 0; i < kMessages; ++i) {
    auto message = link.conn->Read();
    ASSERT_TRUE(message.ok()) << message.error().Text();
    // The text is built again from i, so a lost, repeated or reordered message shows at once.
    ASSERT_EQ(*message, compressible(i * 499)) << "message " << i;
  }
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(link.peer->NextPong(), "p") << "pong " << i;
}

TEST(FakeBrowserTest, RepliesByMethodAndRecordsCalls) {
  FakeBrowser fake(
      {.handler = FakeBrowser::Replies({{"Target.getTargets", R"({"targetInfos":[]})"}})});
  Link link = dial(fake, {});
  ASSERT_TRUE(link.conn && link.peer);
  struct Case {
    std::string call, reply;
  } cases[] = {
      {testsupport::CallText(1, "Target.getTargets"), R"({"id":1,"result":{"targetInfos":[]}})"},
      {testsupport::CallText(2, "Nope.nope", "{}"),
       R"({"id":2,"error":{"code":-32601,"message":"'Nope.nope' wasn't found"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_FALSE(link.conn->Write(c.call));
    // A handler does not take messages away from the test: the call is still there to be fetched
    // from the peer after it has been answered.
    EXPECT_EQ(nextText(*link.peer), c.call);
    auto reply = link.conn->Read();
    ASSERT_TRUE(reply.ok()) << reply.error().Text();
    EXPECT_EQ(*reply, c.reply);
  }
}

TEST(FakeBrowserTest, MakesRepliesErrorsAndEvents) {
  const std::string call = R"({"id":3,"method":"Runtime.evaluate"})";
  EXPECT_EQ(FakeBrowser::Reply(call, "{}"), R"({"id":3,"result":{}})");
  EXPECT_EQ(FakeBrowser::ErrorReply(call, -32000, "no \"x\"", "d"),
            R"({"id":3,"error":{"code":-32000,"message":"no \"x\"","data":"d"}})");
  // Without a readable id in the call the reply carries null, as JSON-RPC does for a request that
  // could not be parsed.
  EXPECT_EQ(FakeBrowser::ErrorReply("not json", 1, "m"),
            R"({"id":null,"error":{"code":1,"message":"m"}})");
  EXPECT_EQ(FakeBrowser::Event("Runtime.bindingCalled", R"({"name":"f"})"),
            R"({"method":"Runtime.bindingCalled","params":{"name":"f"}})");
}

TEST(FakeBrowserTest, DelayedSendLetsLaterSendsGoFirst) {
  FakeBrowser fake;
  Link link = dial(fake, {});
  ASSERT_TRUE(link.conn && link.peer);
  // Has to return at once, or "early" could not overtake it.
  link.peer->SendAfter(50ms, "late");
  link.peer->Send("early");
  EXPECT_EQ(link.conn->Read().value(), "early");
  EXPECT_EQ(link.conn->Read().value(), "late");
}

TEST(FakeBrowserTest, TakesConnectionsOnSeveralPaths) {
  FakeBrowser fake;
  Link top = dial(fake, {}, "/devtools/browser/b");
  Link page = dial(fake, compressed(), "/devtools/page/T1");
  ASSERT_TRUE(top.conn && top.peer && page.conn && page.peer);
  EXPECT_EQ(top.peer->target(), "/devtools/browser/b");
  EXPECT_EQ(page.peer->target(), "/devtools/page/T1");
  // Sent in the opposite order of dialling, so a mix-up of the two peers would show in the texts.
  ASSERT_FALSE(page.conn->Write("to the page"));
  ASSERT_FALSE(top.conn->Write("to the browser"));
  EXPECT_EQ(nextText(*page.peer), "to the page");
  EXPECT_EQ(nextText(*top.peer), "to the browser");
  // Nothing beyond its own message may reach the first peer; the short wait keeps the test quick,
  // as no message is expected.
  EXPECT_FALSE(top.peer->NextMessage(10ms));
}

}  // namespace
}  // namespace tavrel::platform::websocket
