/*
 * Speaks the NUL-terminated framing of a pipe connection from the far side, through plain
 * descriptors. Incoming chunks gather in buffered_, from which NextMessage cuts one message per
 * call. PipeLink makes both ends together; when that fails it records a test failure and leaves
 * conn and peer null.
 */
#include "tests/support/pipe_peer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/transport/pipe_conn.h"

namespace tavrel::testsupport {

PipePeer::~PipePeer() {
  ::close(read_fd_);
  ::close(write_fd_);
}

void PipePeer::WriteRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(write_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << "pipe peer: write failed, errno " << errno;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<std::string> PipePeer::NextMessage() {
  for (;;) {
    // One read may bring several messages: after "a\0b\0c" this call returns "a", the next returns
    // "b" without reading, and "c" waits for its NUL.
    if (size_t nul = buffered_.find('\0'); nul != std::string::npos) {
      std::string message = buffered_.substr(0, nul);
      buffered_.erase(0, nul + 1);
      return message;
    }
    char chunk[64 << 10];
    ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

void PipePeer::CloseWrite() { ::shutdown(write_fd_, SHUT_WR); }

// Only shuts down: the descriptor numbers stay taken until the destructor, so a read or send on
// another thread cannot hit a reused one.
void PipePeer::Close() {
  ::shutdown(write_fd_, SHUT_RDWR);
  ::shutdown(read_fd_, SHUT_RDWR);
}

PipeLink::PipeLink() {
  platform::Result<platform::PipePair> pair = platform::NewPipePair();
  if (!pair.ok()) {
    ADD_FAILURE() << "pipe pair: " << pair.error().Text();
    return;
  }
  conn = platform::NewPipeConn(pair->read_fd, pair->write_fd);
  peer = std::make_unique<PipePeer>(pair->peer_read_fd, pair->peer_write_fd);
}

}  // namespace tavrel::testsupport
