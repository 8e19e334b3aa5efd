// A connection that carries whole text messages, such as a WebSocket connection or the
// browser's debugging pipe (pipe_conn.h).
//
// Read is called by one thread at a time and Write by one thread at a time, the two possibly at
// once; Close may be called from any thread at any moment and makes pending and later Read and
// Write calls fail.
#ifndef TAVREL_PLATFORM_TRANSPORT_MESSAGE_CONN_H_
#define TAVREL_PLATFORM_TRANSPORT_MESSAGE_CONN_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/sync/context.h"

namespace tavrel::platform {

class MessageConn {
 public:
  virtual ~MessageConn() = default;

  // Sends message as one whole message.
  virtual Error Write(std::string_view message) = 0;
  // The next whole message; an error once the connection has ended.
  virtual Result<std::string> Read() = 0;
  // Ends the connection at once, without a closing handshake. Closing again does nothing.
  virtual void Close() = 0;
};

// Opens a message connection to url under ctx.
using Dialer =
    std::function<Result<std::unique_ptr<MessageConn>>(const Context& ctx, std::string_view url)>;

}  // namespace tavrel::platform

#endif  // TAVREL_PLATFORM_TRANSPORT_MESSAGE_CONN_H_
