// A message connection over two byte streams, the way the browser's pipe transport speaks its
// debugging protocol: every message is followed by one NUL byte, so a message never holds one.
//
// The streams are the local ends of two connected stream sockets (socketpair(2)): one the peer
// writes into and we read, one we write into and the peer reads. The peer treats its ends as
// pipes; sockets let Close end a Read or Write that another thread is blocked in, and a write to
// a peer that has gone fails instead of raising SIGPIPE. Thread safety as for MessageConn: one
// reader and one writer at a time, Close from anywhere.
#ifndef TAVREL_PLATFORM_TRANSPORT_PIPE_CONN_H_
#define TAVREL_PLATFORM_TRANSPORT_PIPE_CONN_H_

#include <cstddef>
#include <memory>

#include "platform/error.h"
#include "platform/transport/message_conn.h"

namespace tavrel::platform {

// The largest message sent or received. Chromium's pipe reader drops the connection when a
// message and its NUL exceed 100 MiB (measured: a 104,857,599-byte request is answered, a
// 104,857,600-byte one closes the pipe); the WebSocket's 99 MiB keeps below that, and lets both
// transports refuse the same frames.
inline constexpr size_t kPipeMessageLimit = 103'809'024;

// The error of a Write longer than the limit, and of a Read once the peer has sent more than the
// limit without a NUL.
const Error& ErrPipeMessageTooLarge();
// The error of Read and Write once Close has been called.
const Error& ErrPipeClosed();
// The error of Read once the peer has closed its end after a whole message.
const Error& ErrPipeEnded();

// A message connection that takes over read_fd and write_fd (closed when it is destroyed) and
// refuses messages longer than limit either way.
std::unique_ptr<MessageConn> NewPipeConn(int read_fd, int write_fd,
                                         size_t limit = kPipeMessageLimit);

// The descriptors of a new pipe pair: ours for NewPipeConn, and the peer's, which it reads and
// writes (the browser's descriptors 3 and 4). Every descriptor is close-on-exec. The caller owns
// all four.
struct PipePair {
  int read_fd = -1;        // ours: what the peer writes
  int write_fd = -1;       // ours: what the peer reads
  int peer_read_fd = -1;   // the peer's: what we write
  int peer_write_fd = -1;  // the peer's: what we read
};
[[nodiscard]] Result<PipePair> NewPipePair();

}  // namespace tavrel::platform

#endif  // TAVREL_PLATFORM_TRANSPORT_PIPE_CONN_H_
