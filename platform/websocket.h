// WebSocket client over plain TCP (ws:// addresses), as a MessageConn.
//
// Thread safety as for MessageConn: one reader and one writer at a time, Close from anywhere.
#ifndef TAVREL_PLATFORM_WEBSOCKET_H_
#define TAVREL_PLATFORM_WEBSOCKET_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/message_conn.h"

namespace tavrel::platform::websocket {

struct Options {
  // The largest frame that Write sends; a message whose frame (after compression, when used)
  // would be larger is refused with ErrMessageTooLarge() instead of being fragmented. 0: no
  // limit.
  size_t write_buffer_size = 0;
  // Offer per-message compression without context takeover in either direction.
  bool compression = false;
};

// The error of a Write whose frame does not fit the write buffer.
const Error& ErrMessageTooLarge();

// Opens a connection to url ("ws://host:port/path?query"); cancellation or the deadline of ctx
// ends the dial and the opening handshake.
[[nodiscard]] Result<std::unique_ptr<MessageConn>> Dial(const Context& ctx, std::string_view url,
                                                        const Options& options);

}  // namespace tavrel::platform::websocket

#endif  // TAVREL_PLATFORM_WEBSOCKET_H_
