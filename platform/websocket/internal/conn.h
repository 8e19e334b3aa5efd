// The WebSocket client's connection once the opening handshake has succeeded: own framing on
// the socket.
//
// Own framing instead of Beast's stream, for three reasons: the send side chooses compression
// per message (Beast compresses all messages or those above a size, never the small ones only);
// a message is refused before anything is sent when its compressed frame would not fit the write
// buffer (Beast compresses while it sends); and Beast's reads write pongs and close frames on
// their own, which a blocking reader and a blocking writer on two threads could not share.
// Thread safety as for MessageConn.
#ifndef TAVREL_PLATFORM_WEBSOCKET_INTERNAL_CONN_H_
#define TAVREL_PLATFORM_WEBSOCKET_INTERNAL_CONN_H_

#include <memory>
#include <string>

#include "platform/transport/message_conn.h"
#include "platform/websocket/websocket.h"

namespace tavrel::platform::websocket::internal {

// What the opening handshake settled about per-message compression.
struct Agreement {
  bool compression = false;
  // The server may refer back to earlier messages in its compressed ones.
  bool server_context_takeover = true;
  // The largest window that our compressed messages may use.
  int client_window_bits = 15;
};

// A connection over the connected, blocking socket fd, which it owns; received holds bytes that
// the handshake read past its response.
std::unique_ptr<MessageConn> NewConn(int fd, std::string received, const Agreement& agreement,
                                     const Options& options);

}  // namespace tavrel::platform::websocket::internal

#endif  // TAVREL_PLATFORM_WEBSOCKET_INTERNAL_CONN_H_
