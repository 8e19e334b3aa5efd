#include "platform/websocket/websocket.h"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "platform/guarded.h"
#include "platform/os/hooks.h"
#include "platform/sync/chan.h"
#include "platform/text/format.h"
#include "platform/text/port.h"
#include "platform/websocket/internal/conn.h"

namespace tavrel::platform::websocket {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Beast's helpers for the Sec-WebSocket-Key and Sec-WebSocket-Accept values.
namespace hybi13 = beast::websocket::detail;

constexpr std::string_view kExtensionOffer =
    "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
// A refusal may come with a body; more than this is not read.
constexpr uint64_t kMaxResponseBody = 64 << 10;

struct Endpoint {
  std::string host;       // for name resolution, without brackets
  std::string port;       // decimal
  std::string address;    // "host:port", as the dial hook and dial errors show it
  std::string authority;  // the Host header
  std::string target;     // path and query
};

Result<Endpoint> parseAddress(std::string_view url) {
  auto bad = [url](std::string_view why) {
    return Error::New(Sprintf("websocket: bad address %q: %s", url, why));
  };
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return bad(parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::ws) return bad("the scheme is not ws");
  if (u.encoded_host().empty()) return bad("no host");
  if (u.has_port() && !IsPort(u.port())) return bad("the port is not a number from 1 to 65535");
  Endpoint e;
  e.host = u.host_address();
  e.port = u.has_port() ? std::string(u.port()) : "80";
  e.address = std::string(u.encoded_host()) + ":" + e.port;
  e.authority = u.encoded_host_and_port();
  e.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) e.target.append("?").append(u.encoded_query());
  return e;
}

// The per-message compression that the response's Sec-WebSocket-Extensions value agrees to.
Result<internal::Agreement> agreement(std::string_view extensions, bool offered) {
  auto bad = [extensions] {
    return Error::New(Sprintf("websocket: bad handshake: unexpected extensions %q", extensions));
  };
  internal::Agreement a;
  for (const auto& [name, params] : http::ext_list(extensions)) {
    if (!offered || a.compression || !beast::iequals(name, "permessage-deflate")) return bad();
    a.compression = true;
    for (const auto& [param, value] : params) {
      if (beast::iequals(param, "server_no_context_takeover")) {
        a.server_context_takeover = false;
      } else if (beast::iequals(param, "client_max_window_bits")) {
        std::string_view bits = value;
        if (bits.size() > 2 && bits.front() == '"') bits = bits.substr(1, bits.size() - 2);
        int n = 0;
        auto [end, ec] = std::from_chars(bits.begin(), bits.end(), n);
        if (ec != std::errc() || end != bits.end() || n < 8 || n > 15) return bad();
        a.client_window_bits = n;
      } else if (!beast::iequals(param, "client_no_context_takeover") &&
                 !beast::iequals(param, "server_max_window_bits")) {
        return bad();
      }
    }
  }
  return a;
}

// The steps of a dial, for its errors.
enum class Step { kLookup, kConnect, kHandshake };

// The state of one dial. Used on the thread that runs io, which is the dialling thread.
struct DialState {
  asio::io_context io;
  tcp::resolver resolver{io};
  tcp::socket socket{io};
  http::request<http::empty_body> request;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  Step step = Step::kLookup;
  // Set inside io.run() when ctx ends or the time limit passes. The steps look at it between
  // them: a stop that runs while none of them waits would otherwise be lost, and the dial would
  // wait for a silent server for ever.
  std::optional<Error> stopped;
};

Error stepError(const Endpoint& e, Step step, std::string_view why) {
  switch (step) {
    case Step::kLookup:
      return Error::New(Sprintf("dial tcp %s: lookup: %s", e.address, why));
    case Step::kConnect:
      return Error::New(Sprintf("dial tcp %s: connect: %s", e.address, why));
    case Step::kHandshake:
      break;
  }
  return Error::New(Sprintf("websocket: handshake: %s", why));
}

asio::awaitable<Error> connectAndHandshake(DialState& d, const Endpoint& e) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  auto [resolve_ec, endpoints] = co_await d.resolver.async_resolve(e.host, e.port, token);
  if (resolve_ec) co_return stepError(e, d.step, resolve_ec.message());
  if (d.stopped) co_return Error();
  d.step = Step::kConnect;
  auto [connect_ec, peer] = co_await asio::async_connect(d.socket, endpoints, token);
  if (connect_ec) co_return stepError(e, d.step, connect_ec.message());
  if (d.stopped) co_return Error();
  d.step = Step::kHandshake;
  auto [write_ec, written] = co_await http::async_write(d.socket, d.request, token);
  if (write_ec) co_return stepError(e, d.step, write_ec.message());
  if (d.stopped) co_return Error();
  d.parser.body_limit(kMaxResponseBody);
  auto [read_ec, read] = co_await http::async_read(d.socket, d.buffer, d.parser, token);
  if (read_ec) co_return stepError(e, d.step, read_ec.message());
  co_return Error();
}

// Runs the dial's steps; when ctx ends first, stops them and returns ctx's error, and when the
// time limit (if any) passes first, stops them and says which step got no answer.
Error runUnder(const Context& ctx, Clock::duration limit, DialState& d, const Endpoint& e) {
  Error result;
  asio::co_spawn(d.io, connectAndHandshake(d, e), [&result](std::exception_ptr ex, Error err) {
    result = ex ? Error::New("websocket: dial failed") : err;
  });
  Signal finished;
  std::jthread watcher(platform::Guarded([&] {
    const Deadline deadline =
        limit > Clock::duration::zero() ? Deadline(Clock::now() + limit) : std::nullopt;
    const platform::WaitResult fired = WaitAny({&ctx.Done(), &finished}, deadline);
    if (fired.Signalled(finished)) return;
    const bool cancelled = fired.Signalled(ctx.Done());
    asio::post(d.io, [&, cancelled] {
      d.stopped =
          cancelled ? ctx.Err() : stepError(e, d.step, Sprintf("no answer within %v", limit));
      d.resolver.cancel();
      beast::error_code ignored;
      d.socket.close(ignored);
    });
  }));
  d.io.run();
  finished.Close();
  watcher.join();
  return d.stopped ? *d.stopped : result;
}

Result<internal::Agreement> checkResponse(const http::response<http::string_body>& res,
                                          std::string_view key, bool offered) {
  auto bad = [](std::string_view why) {
    return Error::New(Sprintf("websocket: bad handshake: %s", why));
  };
  if (res.result() != http::status::switching_protocols) {
    return bad(Sprintf("status %d", res.result_int()));
  }
  if (!beast::iequals(res[http::field::upgrade], "websocket") ||
      !http::token_list(res[http::field::connection]).exists("upgrade")) {
    return bad("no upgrade to websocket");
  }
  hybi13::sec_ws_accept_type accept;
  hybi13::make_sec_ws_accept(accept, key);
  if (res[http::field::sec_websocket_accept] != std::string_view(accept.data(), accept.size())) {
    return bad("wrong Sec-WebSocket-Accept");
  }
  return agreement(res[http::field::sec_websocket_extensions], offered);
}

// The connection over the dial's socket, which it takes over.
Result<std::unique_ptr<MessageConn>> takeOver(DialState& d, const internal::Agreement& agreed,
                                              const Options& options) {
  beast::error_code ec;
  d.socket.set_option(tcp::no_delay(true), ec);  // requests are small and wait for replies
  const int fd = d.socket.release(ec);
  if (ec) return Error::New(Sprintf("websocket: %s", ec.message()));
  // Asio leaves the socket non-blocking; the connection makes blocking calls.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return internal::NewConn(fd, beast::buffers_to_string(d.buffer.data()), agreed, options);
}

Result<std::unique_ptr<MessageConn>> dial(const Context& ctx, std::string_view url,
                                          const Options& options) {
  Result<Endpoint> endpoint = parseAddress(url);
  if (!endpoint.ok()) return endpoint.error();
  if (Error err = ctx.Err()) return err;
  if (Error err = os::CheckDial("tcp", endpoint->address)) {
    return err.Wrap(Sprintf("dial tcp %s", endpoint->address));
  }
  hybi13::sec_ws_key_type key;
  hybi13::make_sec_ws_key(key);
  const std::string_view key_text(key.data(), key.size());

  DialState d;
  d.request = {http::verb::get, endpoint->target, 11};
  d.request.set(http::field::host, endpoint->authority);
  d.request.set(http::field::upgrade, "websocket");
  d.request.set(http::field::connection, "Upgrade");
  d.request.set(http::field::sec_websocket_key, key_text);
  d.request.set(http::field::sec_websocket_version, "13");
  if (options.compression) d.request.set(http::field::sec_websocket_extensions, kExtensionOffer);
  if (Error err = runUnder(ctx, options.dial_timeout, d, *endpoint)) return err;
  Result<internal::Agreement> agreed = checkResponse(d.parser.get(), key_text, options.compression);
  if (!agreed.ok()) return agreed.error();
  return takeOver(d, *agreed, options);
}

}  // namespace

Result<std::unique_ptr<MessageConn>> Dial(const Context& ctx, std::string_view url,
                                          const Options& options) {
  try {
    return dial(ctx, url, options);
  } catch (const std::exception& e) {  // from the system's resources running out
    return Error::New(Sprintf("websocket: dial: %s", e.what()));
  }
}

}  // namespace tavrel::platform::websocket
