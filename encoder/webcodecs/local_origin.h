// A private HTTP origin on the loopback interface: it listens on 127.0.0.1 at a port the kernel
// chooses and answers only requests whose path lies under a random prefix made for this run;
// every other request gets an empty 404. Whoever knows the prefix can use the origin, so it is
// exactly as private as the place the prefix is shown (the address of the tab that uses it).
//
// Each connection is served on its own thread; the handler is called from those threads at once
// and must be safe for that. Stop (or the destructor) ends the listening and every connection
// and joins the threads; a handler that blocks must be released before that.
#ifndef TAVREL_ENCODER_WEBCODECS_LOCAL_ORIGIN_H_
#define TAVREL_ENCODER_WEBCODECS_LOCAL_ORIGIN_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace tavrel::encoder::webcodecs {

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

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// The largest request body taken; longer ones close the connection.
inline constexpr size_t kMaxRequestBody = 64 << 20;

class LocalOrigin {
 public:
  // Listens and starts serving handler.
  [[nodiscard]] static platform::Result<std::unique_ptr<LocalOrigin>> Start(HttpHandler handler);
  LocalOrigin(const LocalOrigin&) = delete;
  LocalOrigin& operator=(const LocalOrigin&) = delete;
  ~LocalOrigin();  // Stop

  // "http://127.0.0.1:<port>/<prefix>/".
  const std::string& BaseURL() const { return baseURL_; }

  // Closes the listener and every connection and waits for their threads. Idempotent.
  void Stop();

 private:
  struct Impl;
  explicit LocalOrigin(HttpHandler handler);
  void acceptLoop();
  void serve(size_t connection);

  HttpHandler handler_;
  std::unique_ptr<Impl> impl_;
  std::string prefix_;  // "/<random>/"
  std::string baseURL_;
  std::atomic<bool> stopping_ = false;
  std::mutex mu_;  // guards the Impl's sockets and threads_
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace tavrel::encoder::webcodecs

#endif  // TAVREL_ENCODER_WEBCODECS_LOCAL_ORIGIN_H_
