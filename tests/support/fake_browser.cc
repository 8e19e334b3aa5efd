/*
 * Runs a WebSocket server on one thread and lets other threads drive its connections. An accepted
 * socket becomes a Session, which reads the HTTP upgrade, accepts it, hands out a Peer through the
 * server's queue and then reads message after message into its own queues. Sends go the other way:
 * a Peer method posts a step to the server's thread, where the steps of one session run one at a
 * time. The streams therefore need no lock, and tests wait on the queues and the signal. Pending
 * handlers and Peers keep a session alive; the server holds only weak pointers.
 */
#include "tests/support/fake_browser.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/sync/chan.h"
#include "platform/text/format.h"

namespace tavrel::testsupport {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Json = nlohmann::ordered_json;

// Compressed messages go out in frames of this size (Beast compresses into its write buffer).
constexpr size_t kCompressedFrameSize = 1 << 20;

// Counts the bytes read from the socket, through the rate-limit hooks of Beast's stream.
class ByteCounter {
 public:
  size_t read() const { return read_; }

 private:
  friend class beast::rate_policy_access;
  // The largest size_t means no limit in either direction, so the policy counts without slowing
  // the stream down.
  static size_t available_read_bytes() { return std::numeric_limits<size_t>::max(); }
  static size_t available_write_bytes() { return std::numeric_limits<size_t>::max(); }
  void transfer_read_bytes(size_t n) { read_ += n; }
  static void transfer_write_bytes(size_t) {}
  static void on_timer() {}

  size_t read_ = 0;
};

using Stream = beast::basic_stream<tcp, net::any_io_executor, ByteCounter>;

platform::Deadline after(std::chrono::milliseconds timeout) {
  return platform::Clock::now() + timeout;
}

// Writes on a single line. Bytes that are not valid UTF-8 become replacement characters, where the
// default handler would throw.
std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Does not throw on bad text: the result is then a discarded value, which is_object() rejects in
// the callers.
Json parse(std::string_view text) { return Json::parse(text, nullptr, false); }

// The id of call, null when it has none.
Json idOf(std::string_view call) {
  Json json = parse(call);
  return json.is_object() && json.contains("id") ? json["id"] : Json();
}

// Gives "" for text that is not a JSON object and for a method that is missing or not a string.
std::string methodOf(std::string_view call) {
  Json json = parse(call);
  if (!json.is_object()) return "";
  auto it = json.find("method");
  return it != json.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// The state of one connection. Everything but the queues, the signal and the handshake record
// (which is complete before the session is handed out) belongs to the server's thread.
struct Peer::Session : std::enable_shared_from_this<Session> {
  using Done = std::function<void()>;
  // One outgoing step, run on the server's thread; it calls done when it has finished.
  using Step = std::function<void(Session& session, Done done)>;

  Session(std::shared_ptr<net::io_context> io, tcp::socket socket,
          const FakeBrowser::Options& options, std::function<void(Peer)> opened)
      : io(std::move(io)),
        ws(std::move(socket)),
        handler(options.handler),
        accept_compression(options.compression),
        opened(std::move(opened)) {}

  // Needs the session to be owned by a shared_ptr already, because of shared_from_this. The
  // upgrade request is read here rather than by the WebSocket stream, so that it stays available
  // to target() and Header().
  void Start() {
    http::async_read(ws.next_layer(), buffer, request,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec || !websocket::is_upgrade(self->request)) return self->Stop();
                       self->accept();
                     });
  }

  // Ends the connection: closes the socket and cancels what waits to be sent.
  void Stop() {
    // Makes a SendLater that is still on its way to this thread give up instead of starting a
    // timer.
    stopped = true;
    // Cancelling only queues the timers' handlers, which erase from the set later, so the loop's
    // iterator stays valid.
    for (const auto& timer : timers) timer->cancel();
    beast::error_code ignored;
    ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws.next_layer().close();
  }

  // Runs step after the steps enqueued before it. Safe from any thread.
  void Enqueue(Step step) {
    // Posting moves the work to the server's thread, so steps needs no lock.
    net::post(*io, [self = shared_from_this(), step = std::move(step)]() mutable {
      self->steps.push_back(std::move(step));
      // The running step stays at the front, so a size of 1 means that nothing was running. With
      // more, runFront gets to the new step by itself.
      if (self->steps.size() == 1) self->runFront();
    });
  }

  void SendLater(std::chrono::milliseconds delay, std::string message) {
    net::post(*io, [self = shared_from_this(), delay, message = std::move(message)]() mutable {
      if (self->stopped) return;
      auto timer = std::make_shared<net::steady_timer>(*self->io, delay);
      self->timers.insert(timer);
      timer->async_wait([self, timer, message = std::move(message)](beast::error_code ec) mutable {
        self->timers.erase(timer);
        // A cancelled timer arrives with an error and its message is dropped. Otherwise the
        // message joins the queue only now, behind the steps enqueued during the delay.
        if (!ec) Peer(self).Send(std::move(message));
      });
    });
  }

  void accept() {
    websocket::permessage_deflate deflate;
    deflate.server_enable = accept_compression;
    deflate.compLevel = 1;
    ws.set_option(deflate);
    // Runs on the response Beast is about to send, so it sees what was agreed and not merely what
    // the client offered.
    ws.set_option(websocket::stream_base::decorator([this](websocket::response_type& res) {
      compressed = res[http::field::sec_websocket_extensions].starts_with("permessage-deflate");
    }));
    // An uncompressed message goes out as one frame, whatever its size. A compressed one is still
    // split by the write buffer set next.
    ws.auto_fragment(false);
    ws.write_buffer_bytes(kCompressedFrameSize);
    // Zero lifts Beast's limit on the size of a received message.
    ws.read_message_max(0);
    // Beast calls this only while a read is under way, so pongs arrive because readNext keeps one
    // pending.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.Send(std::string(payload));
    });
    ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Stop();
      // The target and the compression flag must be set before opened hands out the Peer, since
      // other threads then read them without a lock.
      self->target = self->request.target();
      self->buffer.clear();
      // Starts the count after the handshake, so that its bytes are not charged to the first
      // message.
      self->wire_mark = self->ws.next_layer().rate_policy().read();
      self->opened(Peer(self));
      self->readNext();
    });
  }

  void readNext() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->end();
      const size_t wire = self->ws.next_layer().rate_policy().read();
      // If the mark was 500 and the counter now stands at 620, the message took 120 bytes on the
      // wire, frame headers included.
      Message message{beast::buffers_to_string(self->buffer.data()), wire - self->wire_mark};
      self->wire_mark = wire;
      self->buffer.clear();
      // The handler runs before the message is recorded, so by the time a test takes the message
      // the handler has returned and the replies it sent are enqueued. It holds up the server's
      // thread while it runs.
      if (self->handler) {
        Peer peer(self);
        self->handler(message.text, peer);
      }
      self->messages.Send(std::move(message));
      self->readNext();
    });
  }

  // Writes fragments[i] and the ones after it, each as one frame of the same message.
  void writeFragments(std::shared_ptr<std::vector<std::string>> fragments, size_t i, Done done) {
    // Two fragments give a frame without the final flag and then one with it. An empty list gives
    // a single empty final frame, so the message is complete either way.
    const bool fin = i + 1 >= fragments->size();
    const net::const_buffer piece =
        i < fragments->size() ? net::buffer((*fragments)[i]) : net::const_buffer();
    ws.async_write_some(
        fin, piece,
        [self = shared_from_this(), fragments, i, fin, done](beast::error_code ec, size_t) {
          // An error also counts as finished; without done() the steps behind this one would never
          // run.
          if (ec || fin) return done();
          self->writeFragments(fragments, i + 1, done);
        });
  }

  // Runs when a read fails, be it through a close frame, a lost connection or Stop. The signal is
  // closed after the queues, so once WaitEnded returns true no further message or pong can arrive.
  void end() {
    messages.Close();
    pongs.Close();
    ended.Close();
    Stop();
  }

  // A step must call done exactly once: without the call the queue stands still, and a second call
  // would remove a step that has not finished.
  void runFront() {
    steps.front()(*this, [self = shared_from_this()] {
      // Later, so that a step that finishes at once is not destroyed while it runs.
      net::post(*self->io, [self] {
        self->steps.pop_front();
        if (!self->steps.empty()) self->runFront();
      });
    });
  }

  std::shared_ptr<net::io_context> io;  // first: it outlives the stream
  websocket::stream<Stream> ws;
  const FakeBrowser::Handler handler;
  const bool accept_compression;
  const std::function<void(Peer)> opened;
  // Holds the bytes of the HTTP request first and those of the current message afterwards.
  beast::flat_buffer buffer;
  std::set<std::shared_ptr<net::steady_timer>> timers;  // SendAfter's, still waiting
  std::deque<Step> steps;                               // the front one is running
  size_t wire_mark = 0;                                 // bytes read before this message
  bool stopped = false;

  // The opening handshake.
  http::request<http::string_body> request;
  // Copied out of the request so that Peer::target() can return a reference to a std::string.
  std::string target;
  bool compressed = false;

  // Unbounded, so that a test that takes nothing does not block the server's thread.
  platform::Queue<Message> messages{platform::kUnbounded};
  platform::Queue<std::string> pongs{platform::kUnbounded};
  platform::Signal ended;
};

const std::string& Peer::target() const { return session_->target; }

// Field names are compared without regard to case.
std::string Peer::Header(std::string_view name) const {
  return std::string(session_->request[beast::string_view(name.data(), name.size())]);
}

bool Peer::compressed() const { return session_->compressed; }

std::optional<Peer::Message> Peer::NextMessage(std::chrono::milliseconds timeout) {
  return platform::ReceiveOr(session_->messages, {}, after(timeout)).item;
}

std::optional<std::string> Peer::NextPong(std::chrono::milliseconds timeout) {
  return platform::ReceiveOr(session_->pongs, {}, after(timeout)).item;
}

bool Peer::WaitEnded(std::chrono::milliseconds timeout) {
  return platform::WaitAny({&session_->ended}, after(timeout)).Signalled(session_->ended);
}

void Peer::Send(std::string message) {
  // The bytes must stay in place until the write completes, so the completion handler shares
  // ownership of them.
  auto text = std::make_shared<std::string>(std::move(message));
  session_->Enqueue([text](Session& s, Session::Done done) {
    s.ws.text(true);
    // The error is ignored and the step still finishes, so sends on a dead connection drain from
    // the queue one by one.
    s.ws.async_write(net::buffer(*text), [text, done](beast::error_code, size_t) { done(); });
  });
}

void Peer::SendAfter(std::chrono::milliseconds delay, std::string message) {
  session_->SendLater(delay, std::move(message));
}

void Peer::SendFragmented(std::vector<std::string> fragments) {
  auto parts = std::make_shared<std::vector<std::string>>(std::move(fragments));
  session_->Enqueue([parts](Session& s, Session::Done done) {
    s.ws.text(true);
    s.writeFragments(parts, 0, std::move(done));
  });
}

void Peer::SendRaw(std::string bytes) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  session_->Enqueue([data](Session& s, Session::Done done) {
    // Writes below the WebSocket layer, so no frame header is added. As a step of its own, it
    // cannot land in the middle of a message sent by another step.
    net::async_write(s.ws.next_layer(), net::buffer(*data),
                     [data, done](beast::error_code, size_t) { done(); });
  });
}

void Peer::Ping(std::string payload) {
  session_->Enqueue([payload = std::move(payload)](Session& s, Session::Done done) {
    // A control frame carries at most 125 bytes of payload, so a payload of 200 bytes is cut to
    // its first 125.
    s.ws.async_ping(websocket::ping_data(payload.data(), std::min<size_t>(payload.size(), 125)),
                    [done](beast::error_code) { done(); });
  });
}

void Peer::SendClose(uint16_t code, std::string reason) {
  session_->Enqueue([code, reason = std::move(reason)](Session& s, Session::Done done) {
    // Completes when Beast's closing handshake is over and not once the frame is written, so the
    // steps enqueued after it wait until then.
    s.ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                     [done](beast::error_code) { done(); });
  });
}

void Peer::Drop() {
  // Being a step, it closes the socket only after the sends enqueued before it have finished.
  session_->Enqueue([](Session& s, Session::Done done) {
    s.Stop();
    done();
  });
}

struct FakeBrowser::Server {
  explicit Server(Options options) : options(std::move(options)) {
    // Port 0 lets the system choose a free port, which is read back once the acceptor listens.
    const tcp::endpoint loopback(net::ip::make_address_v4("127.0.0.1"), 0);
    beast::error_code ec;
    acceptor.open(loopback.protocol(), ec);
    if (!ec) acceptor.bind(loopback, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      std::cerr << "fake browser: cannot listen on 127.0.0.1: " << ec.message() << "\n";
      std::abort();
    }
    port = acceptor.local_endpoint().port();
    // The first accept has to be pending before the thread starts, since run() returns at once
    // when it has no work. The port is also set by then, so port() needs no lock.
    accept();
    thread = std::thread([this] { io->run(); });
  }

  ~Server() {
    // The acceptor and the sessions belong to the server's thread, so they are closed there. With
    // the sockets closed and the timers cancelled no work remains, and run() returns.
    net::post(*io, [this] {
      beast::error_code ignored;
      acceptor.close(ignored);
      for (const auto& weak : sessions) {
        if (auto session = weak.lock()) session->Stop();
      }
    });
    thread.join();
    // Closed only after the join, when no handler is left that could still send a Peer to it.
    opened.Close();
  }

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;  // the acceptor is closed
      // The callback may hold a plain this: it runs on the server's thread, which the destructor
      // joins before the members go away.
      auto session = std::make_shared<Peer::Session>(io, std::move(socket), options,
                                                     [this](Peer peer) { opened.Send(peer); });
      sessions.push_back(session);
      session->Start();
      accept();
    });
  }

  // Shared with the sessions, so a Peer that outlives the server can still post to it; nothing
  // runs the context then, and the step is never carried out.
  std::shared_ptr<net::io_context> io = std::make_shared<net::io_context>();
  tcp::acceptor acceptor{*io};
  const Options options;
  uint16_t port = 0;
  platform::Queue<Peer> opened{platform::kUnbounded};  // produced on the server's thread
  std::vector<std::weak_ptr<Peer::Session>> sessions;  // the server's thread only
  std::thread thread;
};

FakeBrowser::FakeBrowser() : FakeBrowser(Options()) {}

FakeBrowser::FakeBrowser(Options options) : server_(std::make_unique<Server>(std::move(options))) {}

FakeBrowser::~FakeBrowser() = default;

uint16_t FakeBrowser::port() const { return server_->port; }

std::string FakeBrowser::URL(std::string_view path) const {
  return platform::Sprintf("ws://127.0.0.1:%d%s", server_->port, path);
}

std::optional<Peer> FakeBrowser::NextPeer(std::chrono::milliseconds timeout) {
  return platform::ReceiveOr(server_->opened, {}, after(timeout)).item;
}

FakeBrowser::Handler FakeBrowser::Replies(std::map<std::string, std::string, std::less<>> results) {
  // The handler owns its copy of the table. A call without a usable method is looked up as "".
  return [results = std::move(results)](const std::string& call, Peer& peer) {
    const std::string method = methodOf(call);
    auto it = results.find(method);
    peer.Send(it != results.end()
                  ? Reply(call, it->second)
                  : ErrorReply(call, -32601, platform::Sprintf("'%s' wasn't found", method)));
  };
}

// The id keeps its JSON form, number or string, and is null when the call has none. The result is
// pasted in unchecked: {"id":7} with the result {} gives {"id":7,"result":{}}.
std::string FakeBrowser::Reply(std::string_view call, std::string_view result) {
  return platform::Sprintf("{\"id\":%s,\"result\":%s}", dump(idOf(call)), result);
}

std::string FakeBrowser::ErrorReply(std::string_view call, int code, std::string_view message,
                                    std::string_view data) {
  Json error;
  error["code"] = code;
  error["message"] = message;
  // Unlike a result or params, data is added as a JSON string and not as JSON text; when empty,
  // the member is left out.
  if (!data.empty()) error["data"] = data;
  Json reply;
  reply["id"] = idOf(call);
  reply["error"] = std::move(error);
  return dump(reply);
}

std::string FakeBrowser::Event(std::string_view method, std::string_view params) {
  // The method passes through Json to be quoted and escaped, while params go in as they are and
  // must already be JSON.
  return platform::Sprintf("{\"method\":%s,\"params\":%s}", dump(Json(method)), params);
}

}  // namespace tavrel::testsupport
