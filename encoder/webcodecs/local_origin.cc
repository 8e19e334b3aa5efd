#include "encoder/webcodecs/local_origin.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <random>

#include "platform/text/format.h"

namespace tavrel::encoder::webcodecs {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using platform::Error;
using platform::Result;

struct LocalOrigin::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Every connection accepted, kept open (though maybe shut down) until Stop has joined.
  std::vector<std::unique_ptr<tcp::socket>> sockets;
};

namespace {

// 128 random bits as hex: a prefix nobody guesses.
std::string randomPrefix() {
  std::random_device device;
  std::string prefix;
  for (int i = 0; i < 4; ++i) prefix += platform::Sprintf("%08x", device());
  return prefix;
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

LocalOrigin::LocalOrigin(HttpHandler handler)
    : handler_(std::move(handler)), impl_(std::make_unique<Impl>()) {}

LocalOrigin::~LocalOrigin() { Stop(); }

Result<std::unique_ptr<LocalOrigin>> LocalOrigin::Start(HttpHandler handler) {
  std::unique_ptr<LocalOrigin> origin(new LocalOrigin(std::move(handler)));
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  tcp::acceptor& acceptor = origin->impl_->acceptor;
  boost::system::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec) || acceptor.bind(endpoint, ec) ||
      acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    return Error::New("local origin: listen on 127.0.0.1: " + ec.message());
  }
  origin->prefix_ = "/" + randomPrefix() + "/";
  origin->baseURL_ =
      platform::Sprintf("http://127.0.0.1:%d%s", acceptor.local_endpoint().port(), origin->prefix_);
  origin->acceptThread_ = std::thread([o = origin.get()] { o->acceptLoop(); });
  return origin;
}

void LocalOrigin::acceptLoop() {
  for (;;) {
    auto socket = std::make_unique<tcp::socket>(impl_->io);
    boost::system::error_code ec;
    impl_->acceptor.accept(*socket, ec);
    if (ec) return;  // stopped, or the listener failed: no new connections either way
    std::lock_guard lock(mu_);
    if (stopping_) return;
    impl_->sockets.push_back(std::move(socket));
    threads_.emplace_back([this, i = impl_->sockets.size() - 1] { serve(i); });
  }
}

void LocalOrigin::serve(size_t connection) {
  tcp::socket* socket;
  {
    std::lock_guard lock(mu_);
    socket = impl_->sockets[connection].get();
  }
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    boost::system::error_code ec;
    http::read(*socket, buffer, parser, ec);
    if (ec) break;
    http::request<http::string_body>& request = parser.get();
    std::string_view target(request.target().data(), request.target().size());
    HttpResponse response{.status = 404, .contentType = "", .body = ""};
    if (target.starts_with(prefix_)) {
      target.remove_prefix(prefix_.size());
      size_t query = target.find('?');
      HttpRequest in{.method = std::string(request.method_string()),
                     .path = std::string(target.substr(0, query)),
                     .query = query == target.npos ? "" : std::string(target.substr(query + 1)),
                     .body = std::move(request.body())};
      response = handler_(in);
    }
    http::write(*socket, toBeast(std::move(response), request.version(), request.keep_alive()), ec);
    if (ec || !request.keep_alive()) break;
  }
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_both, ignored);
}

void LocalOrigin::Stop() {
  if (stopping_.exchange(true)) return;
  // A shutdown wakes the blocking accept and reads on Linux, where closing would not.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& socket : impl_->sockets) ::shutdown(socket->native_handle(), SHUT_RDWR);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace tavrel::encoder::webcodecs
