// A private HTTP origin on the loopback interface: it listens on 127.0.0.1 at a port the kernel
// chooses and answers only requests whose path lies under a random prefix made for this run;
// every other request gets an empty 404 and its connection is closed.
//
// It serves only the users it is given: a connection whose peer socket another user owns (see
// peer_owner.h) is closed before anything is read from it. Everything a peer can make it hold is
// bounded: the open connections (at most OriginLimits::connections, and never more than half
// the descriptors this process may open; further peers wait in the listener's queue), the
// request header (OriginLimits::headerBytes), the request body (SetBodyLimit), and the time a
// connection may take to send a request or to take its answer (OriginLimits::idle; the time a
// request waits for its answer does not count). The path is checked as soon as the request line
// and header are in, before any byte of the body is read. A failing accept (out of descriptors
// or buffers) is retried after OriginLimits::acceptRetry, never given up.
//
// The origin serves on a small fixed pool of threads with asynchronous I/O: no thread waits for a
// peer, and none is held while a request waits for its answer. The handler is called from those
// threads at once and must be safe for that; it answers through the Reply it is given, at once or
// later from any thread. Stop (or the destructor) ends the listening and every connection and
// joins the threads; a Reply called after that does nothing.
#ifndef TAVREL_ENCODER_WEBCODECS_LOCAL_ORIGIN_H_
#define TAVREL_ENCODER_WEBCODECS_LOCAL_ORIGIN_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tavrel::encoder::webcodecs {

namespace internal {
struct Origin;
}

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // after the prefix and its slash, without the query
  std::string query;   // after "?", empty when none
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string contentType;  // empty: none
  std::string body;
};

// Sends the answer to one request; call it once, from any thread. Dropped uncalled, it leaves its
// connection waiting until the origin stops.
using Reply = std::function<void(HttpResponse)>;
using HttpHandler = std::function<void(HttpRequest request, Reply reply)>;

struct OriginLimits {
  size_t headerBytes = 8 << 10;               // the request line and header fields
  std::chrono::milliseconds idle{10'000};     // to send a whole request, or to take an answer
  size_t connections = 256;                   // open at once
  int threads = 4;                            // that serve the connections
  std::chrono::milliseconds acceptRetry{50};  // after a failed accept
};

// The body limit until SetBodyLimit is called: enough for any request but the encoded chunks.
inline constexpr size_t kInitialBodyLimit = 1 << 20;

class LocalOrigin {
 public:
  // Listens and starts serving handler to the peers whose sockets one of owners owns.
  [[nodiscard]] static platform::Result<std::unique_ptr<LocalOrigin>> Start(
      HttpHandler handler, std::vector<uid_t> owners, const OriginLimits& limits = {});
  LocalOrigin(const LocalOrigin&) = delete;
  LocalOrigin& operator=(const LocalOrigin&) = delete;
  ~LocalOrigin();  // Stop

  // "http://127.0.0.1:<port>/<prefix>/".
  const std::string& BaseURL() const;

  // Request bodies longer than bytes close their connection from now on (kInitialBodyLimit at
  // first). Safe to call from any thread.
  void SetBodyLimit(size_t bytes);

  // The connections open now. Safe to call from any thread.
  size_t OpenConnections() const;

  // Closes the listener and every connection and waits for the threads. Idempotent.
  void Stop();

 private:
  explicit LocalOrigin(std::shared_ptr<internal::Origin> impl);

  std::shared_ptr<internal::Origin> impl_;
};

}  // namespace tavrel::encoder::webcodecs

#endif  // TAVREL_ENCODER_WEBCODECS_LOCAL_ORIGIN_H_
