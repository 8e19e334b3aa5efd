// WebSocket client over plain TCP (ws:// addresses), as a MessageConn.
//
// Messages go out as single text frames, never fragmented; with per-message compression agreed,
// each message is compressed or not on its own (RFC 7692 marks compressed frames with RSV1), so
// that large messages can skip compression. Incoming messages may be of any size, fragmented or
// not, compressed or not; pings are answered. Thread safety as for MessageConn: one reader and
// one writer at a time, Close from anywhere; Dial is safe to call from any thread.
#ifndef TAVREL_PLATFORM_WEBSOCKET_WEBSOCKET_H_
#define TAVREL_PLATFORM_WEBSOCKET_WEBSOCKET_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/error.h"
#include "platform/sync/context.h"
#include "platform/transport/message_conn.h"

namespace tavrel::platform::websocket {

// The largest message that is compressed by default. Chromium takes compressed messages more
// slowly than plain ones: over loopback, compressed string arguments of 2 to 8 KiB take 20 to
// 60% longer, of 16 KiB to 1 MiB about twice as long, of 4 MiB four times; up to 1 KiB the
// difference is lost in the noise. Small requests stay compressed for a browser across a slow
// link. bench/websocket_bench.cc measures it.
inline constexpr size_t kCompressionThreshold = 1 << 10;

struct Options {
  // The largest frame that Write sends; a message whose frame (after compression, when used)
  // would be larger is refused with ErrMessageTooLarge() instead of being fragmented. 0: no
  // limit.
  size_t write_buffer_size = 0;
  // Offer per-message compression without context takeover in either direction.
  bool compression = false;
  // With compression agreed, messages longer than this are sent uncompressed, unless their
  // plain frame would not fit the write buffer and their compressed one does.
  size_t compression_threshold = kCompressionThreshold;
  // The time that the dial (name lookup, connection and opening handshake) may take; zero: as
  // long as the context allows.
  Clock::duration dial_timeout = Clock::duration::zero();
};

// The error of a Write whose frame does not fit the write buffer.
const Error& ErrMessageTooLarge();
// The error of Read and Write once Close has been called.
const Error& ErrClosed();

// Opens a connection to url ("ws://host:port/path?query"); cancellation or the deadline of ctx
// ends the dial and the opening handshake with the context's error, and the passing of
// options.dial_timeout with "dial tcp <host:port>: connect: no answer within <limit>" or
// "websocket: handshake: no answer within <limit>" (a peer that listens but never accepts, or
// accepts and stays silent). The platform's dial hook is asked first; its refusal fails the dial
// with "dial tcp <host:port>: <refusal>".
[[nodiscard]] Result<std::unique_ptr<MessageConn>> Dial(const Context& ctx, std::string_view url,
                                                        const Options& options);

}  // namespace tavrel::platform::websocket

#endif  // TAVREL_PLATFORM_WEBSOCKET_WEBSOCKET_H_
