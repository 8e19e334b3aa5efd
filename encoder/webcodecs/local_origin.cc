#include "encoder/webcodecs/local_origin.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "encoder/webcodecs/peer_owner.h"
#include "log/log.h"
#include "platform/guarded.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace tavrel::encoder::webcodecs {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using platform::Error;
using platform::Result;

namespace {

class Connection;

// 128 random bits as hex: a prefix nobody guesses.
std::string randomPrefix() {
  std::random_device device;
  std::string prefix;
  for (int i = 0; i < 4; ++i) prefix += platform::text::HexDigits(device(), 8);
  return prefix;
}

// The most connections open at once: limit, and never more than half the descriptors that this
// process may open, so that a flood of peers leaves descriptors for everything else.
size_t connectionCap(size_t limit) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return limit;
  return std::clamp<size_t>(files.rlim_cur / 2, 1, limit);
}

http::response<http::string_body> toBeast(HttpResponse response, unsigned version, bool keepAlive) {
  http::response<http::string_body> out{static_cast<http::status>(response.status), version};
  if (!response.contentType.empty()) out.set(http::field::content_type, response.contentType);
  out.set(http::field::cache_control, "no-store");
  out.body() = std::move(response.body);
  out.keep_alive(keepAlive);
  out.prepare_payload();
  return out;
}

}  // namespace

namespace internal {

// What the origin's connections share with it.
struct Origin : std::enable_shared_from_this<Origin> {
  Origin(HttpHandler h, std::vector<uid_t> o, const OriginLimits& l)
      : handler(std::move(h)), owners(std::move(o)), limits(l), cap(connectionCap(l.connections)) {}

  // Starts the next accept, unless the connections are at their cap or the origin stops.
  void accept();
  void accepted(beast::error_code ec, tcp::socket socket);
  // Ends the connection id's registration; a paused listener resumes.
  void forget(uint64_t id);
  // Posts step to executor unless the origin stops; false then.
  template <class Executor, class Step>
  bool post(const Executor& executor, Step&& step);
  void stop();

  const HttpHandler handler;
  const std::vector<uid_t> owners;
  const OriginLimits limits;
  const size_t cap;
  PeerOwners peerOwners;  // used on acceptStrand
  std::string prefix;     // "/<random>/"
  std::string baseURL;
  std::atomic<size_t> bodyLimit = kInitialBodyLimit;

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(io)};
  tcp::acceptor acceptor{acceptStrand};
  asio::steady_timer retry{acceptStrand};
  std::vector<std::thread> threads;

  mutable std::mutex mu;
  bool stopping = false;                                 // guarded by mu
  bool paused = false;                                   // guarded by mu: at the cap
  uint64_t nextId = 0;                                   // guarded by mu
  std::map<uint64_t, std::shared_ptr<Connection>> open;  // guarded by mu
};

}  // namespace internal

namespace {

// One connection: reads a request, hands it to the handler, writes its answer, and again while
// the peer keeps the connection alive. Its steps run on its own strand; respond may be called
// from any thread. The origin holds it while it is registered; its pending operations and a reply
// on its way hold it too.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<internal::Origin> origin, uint64_t id, tcp::socket socket)
      : origin_(std::move(origin)), id_(id), stream_(std::move(socket)) {}

  void Start() { readHeader(); }

  // Closes the connection on its strand.
  void Close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->shut(); });
  }

 private:
  // The request line and header first, with no body limit yet: the path decides whether the body
  // is read at all.
  void readHeader() {
    header_.emplace();
    header_->header_limit(static_cast<uint32_t>(origin_->limits.headerBytes));
    header_->body_limit(boost::none);
    stream_.expires_after(origin_->limits.idle);
    http::async_read_header(stream_, buffer_, *header_,
                            beast::bind_front_handler(&Connection::onHeader, shared_from_this()));
  }

  void onHeader(beast::error_code ec, size_t) {
    if (ec) return shut();
    const auto& header = header_->get();
    version_ = header.version();
    if (!std::string_view(header.target()).starts_with(origin_->prefix)) {
      return write(HttpResponse{.status = 404, .contentType = "", .body = ""}, false);
    }
    const size_t limit = origin_->bodyLimit.load(std::memory_order_relaxed);
    if (boost::optional<uint64_t> length = header_->content_length(); length && *length > limit) {
      return shut();
    }
    body_.emplace(std::move(*header_));
    header_.reset();
    body_->body_limit(limit);  // a chunked body is counted as it comes
    http::async_read(stream_, buffer_, *body_,
                     beast::bind_front_handler(&Connection::onRequest, shared_from_this()));
  }

  void onRequest(beast::error_code ec, size_t) {
    if (ec) return shut();
    stream_.expires_never();  // the wait for the answer is not the peer's
    http::request<http::string_body> request = body_->release();
    body_.reset();
    keepAlive_ = request.keep_alive();
    std::string_view target(request.target());
    target.remove_prefix(origin_->prefix.size());
    const size_t query = target.find('?');
    HttpRequest in{.method = std::string(request.method_string()),
                   .path = std::string(target.substr(0, query)),
                   .query = query == target.npos ? "" : std::string(target.substr(query + 1)),
                   .body = std::move(request.body())};
    origin_->handler(std::move(in), [weak = weak_from_this()](HttpResponse response) {
      if (std::shared_ptr<Connection> self = weak.lock()) self->respond(std::move(response));
    });
  }

  void respond(HttpResponse response) {
    (void)origin_->post(stream_.get_executor(),
                        [self = shared_from_this(), response = std::move(response)]() mutable {
                          self->write(std::move(response), self->keepAlive_);
                        });
  }

  void write(HttpResponse response, bool keepAlive) {
    response_ = toBeast(std::move(response), version_, keepAlive);
    stream_.expires_after(origin_->limits.idle);
    http::async_write(stream_, response_,
                      beast::bind_front_handler(&Connection::onWritten, shared_from_this()));
  }

  void onWritten(beast::error_code ec, size_t) {
    if (ec || !response_.keep_alive()) return shut();
    readHeader();
  }

  void shut() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    origin_->forget(id_);
  }

  const std::shared_ptr<internal::Origin> origin_;
  const uint64_t id_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> header_;
  std::optional<http::request_parser<http::string_body>> body_;
  http::response<http::string_body> response_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool closed_ = false;
};

bool allowed(PeerOwners& lookup, const std::vector<uid_t>& owners, tcp::socket& socket) {
  Result<uid_t> owner = lookup.Of(socket.native_handle());
  if (owner.ok() && std::ranges::find(owners, *owner) != owners.end()) return true;
  if (owner.ok()) {
    log::VlogWarnfSkip(0, 1, "local origin: a connection of %s closed unread",
                       DescribeUser(*owner));
  } else {
    log::VlogWarnfSkip(0, 1, "local origin: a connection closed unread: %v", owner.error());
  }
  return false;
}

}  // namespace

template <class Executor, class Step>
bool internal::Origin::post(const Executor& executor, Step&& step) {
  std::lock_guard lock(mu);
  if (stopping) return false;
  asio::post(executor, std::forward<Step>(step));
  return true;
}

void internal::Origin::accept() {
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    paused = open.size() >= cap;
    if (paused) return;
  }
  acceptor.async_accept(asio::make_strand(io),
                        beast::bind_front_handler(&internal::Origin::accepted, this));
}

void internal::Origin::accepted(beast::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;  // stopped
  if (ec) {
    // Out of descriptors or buffers (EMFILE, ENFILE, ENOBUFS, ENOMEM), or a peer that went away:
    // wait a little, so that a lasting failure does not spin, and go on.
    retry.expires_after(limits.acceptRetry);
    retry.async_wait([this](beast::error_code waited) {
      if (!waited) accept();
    });
    return;
  }
  if (allowed(peerOwners, owners, socket)) {
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      connection = std::make_shared<Connection>(shared_from_this(), nextId, std::move(socket));
      open.emplace(nextId++, connection);
    }
    connection->Start();
  }
  accept();
}

void internal::Origin::forget(uint64_t id) {
  bool resume;
  {
    std::lock_guard lock(mu);
    open.erase(id);
    resume = paused && !stopping && open.size() < cap;
    if (resume) paused = false;
  }
  if (resume) asio::post(acceptStrand, [this] { accept(); });
}

void internal::Origin::stop() {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    stopping = true;  // nothing is accepted, registered or answered from now on
    for (const auto& [id, connection] : open) connections.push_back(connection);
  }
  asio::post(acceptStrand, [this] {
    beast::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
  });
  for (const std::shared_ptr<Connection>& connection : connections) connection->Close();
  // The threads end once every operation has ended, which the closing makes them do at once.
  work.reset();
  for (std::thread& thread : threads) thread.join();
  threads.clear();
  std::lock_guard lock(mu);
  open.clear();
}

LocalOrigin::LocalOrigin(std::shared_ptr<internal::Origin> impl) : impl_(std::move(impl)) {}

LocalOrigin::~LocalOrigin() { Stop(); }

Result<std::unique_ptr<LocalOrigin>> LocalOrigin::Start(HttpHandler handler,
                                                        std::vector<uid_t> owners,
                                                        const OriginLimits& limits) {
  auto impl = std::make_shared<internal::Origin>(std::move(handler), std::move(owners), limits);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  beast::error_code ec;
  if (impl->acceptor.open(endpoint.protocol(), ec) || impl->acceptor.bind(endpoint, ec) ||
      impl->acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    return Error::New("local origin: listen on 127.0.0.1: " + ec.message());
  }
  impl->prefix = "/" + randomPrefix() + "/";
  impl->baseURL = platform::Sprintf("http://127.0.0.1:%d%s", impl->acceptor.local_endpoint().port(),
                                    impl->prefix);
  asio::post(impl->acceptStrand, [raw = impl.get()] { raw->accept(); });
  for (int i = 0; i < std::max(1, limits.threads); ++i) {
    impl->threads.emplace_back(platform::Guarded([raw = impl.get()] { raw->io.run(); }));
  }
  return std::unique_ptr<LocalOrigin>(new LocalOrigin(std::move(impl)));
}

const std::string& LocalOrigin::BaseURL() const { return impl_->baseURL; }

void LocalOrigin::SetBodyLimit(size_t bytes) {
  impl_->bodyLimit.store(bytes, std::memory_order_relaxed);
}

size_t LocalOrigin::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open.size();
}

void LocalOrigin::Stop() { impl_->stop(); }

}  // namespace tavrel::encoder::webcodecs
