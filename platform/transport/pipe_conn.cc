#include "platform/transport/pipe_conn.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/syserror.h"

namespace tavrel::platform {

namespace {

// Bytes asked of the socket at least per read: a few reads for the browser's larger replies.
constexpr size_t kReadChunk = 256 << 10;

class PipeConn final : public MessageConn {
 public:
  PipeConn(int read_fd, int write_fd, size_t limit)
      : read_fd_(read_fd), write_fd_(write_fd), limit_(limit) {}
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;
  ~PipeConn() override {
    ::close(read_fd_);
    ::close(write_fd_);
  }

  Error Write(std::string_view message) override;
  Result<std::string> Read() override;
  // Shuts both sockets down: a blocked Read or Write returns, and the peer reads the end.
  void Close() override {
    closed_.store(true);
    ::shutdown(read_fd_, SHUT_RDWR);
    ::shutdown(write_fd_, SHUT_RDWR);
  }

 private:
  // The error of a failed system call what, or ErrPipeClosed() when Close caused it.
  Error failure(std::string_view what, int err) const {
    return closed_.load() ? ErrPipeClosed() : ErrnoError(what, err);
  }
  // The next message when the buffer holds a whole one.
  std::optional<std::string> takeBuffered();
  // Reads more bytes into the buffer; false at the end of the stream.
  Result<bool> fill();

  const int read_fd_;
  const int write_fd_;
  const size_t limit_;
  std::atomic<bool> closed_ = false;
  // Read's buffer: bytes [start_, end_) are received and not yet returned; [start_, scanned_)
  // holds no NUL. Used by the reading thread only.
  std::string buf_;
  size_t start_ = 0;
  size_t scanned_ = 0;
  size_t end_ = 0;
};

Error PipeConn::Write(std::string_view message) {
  if (closed_.load()) return ErrPipeClosed();
  if (message.size() > limit_) return ErrPipeMessageTooLarge();
  if (std::memchr(message.data(), '\0', message.size()) != nullptr) {
    return Error::New("pipe: the message holds a NUL byte");
  }
  // The message and its NUL, resumed where a short write left off.
  static constexpr char kEnd = '\0';
  for (size_t sent = 0; sent <= message.size();) {
    iovec parts[2];
    msghdr msg{};
    msg.msg_iov = parts;
    if (sent < message.size()) {
      parts[msg.msg_iovlen++] = {const_cast<char*>(message.data() + sent), message.size() - sent};
    }
    parts[msg.msg_iovlen++] = {const_cast<char*>(&kEnd), 1};
    ssize_t n = ::sendmsg(write_fd_, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("pipe write", errno);
    sent += static_cast<size_t>(n);
  }
  return Error();
}

std::optional<std::string> PipeConn::takeBuffered() {
  const void* nul = std::memchr(buf_.data() + scanned_, '\0', end_ - scanned_);
  if (nul == nullptr) {
    scanned_ = end_;
    return std::nullopt;
  }
  const size_t at = static_cast<const char*>(nul) - buf_.data();
  std::string message;
  if (start_ == 0 && at + 1 == end_) {
    // The buffer holds this message alone, as a large one usually does: hand it over.
    buf_.resize(at);
    message = std::move(buf_);
    buf_ = std::string();
    end_ = 0;
  } else {
    message.assign(buf_, start_, at - start_);
    start_ = at + 1;
  }
  scanned_ = start_;
  return message;
}

Result<bool> PipeConn::fill() {
  if (start_ > 0) {  // move what is left to the front
    buf_.erase(0, start_);
    end_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  if (buf_.size() - end_ < kReadChunk) buf_.resize(std::max(end_ + kReadChunk, 2 * end_));
  for (;;) {
    ssize_t n = ::read(read_fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("pipe read", errno);
    end_ += static_cast<size_t>(n);
    return n > 0;
  }
}

Result<std::string> PipeConn::Read() {
  for (;;) {
    if (closed_.load()) return ErrPipeClosed();
    if (std::optional<std::string> message = takeBuffered()) return std::move(*message);
    if (end_ - start_ > limit_) return ErrPipeMessageTooLarge();
    Result<bool> more = fill();
    if (!more.ok()) return more.error();
    if (*more) continue;
    if (closed_.load()) return ErrPipeClosed();
    if (end_ > start_) return Error::New("pipe: the peer closed its end inside a message");
    return ErrPipeEnded();
  }
}

}  // namespace

const Error& ErrPipeMessageTooLarge() {
  static const Error err = Error::New("pipe: message too large");
  return err;
}

const Error& ErrPipeClosed() {
  static const Error err = Error::New("pipe: use of a closed connection");
  return err;
}

const Error& ErrPipeEnded() {
  static const Error err = Error::New("pipe: the peer closed its end");
  return err;
}

std::unique_ptr<MessageConn> NewPipeConn(int read_fd, int write_fd, size_t limit) {
  return std::make_unique<PipeConn>(read_fd, write_fd, limit);
}

Result<PipePair> NewPipePair() {
  int inbound[2], outbound[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inbound) != 0) {
    return ErrnoError("socketpair", errno);
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, outbound) != 0) {
    const int err = errno;
    ::close(inbound[0]);
    ::close(inbound[1]);
    return ErrnoError("socketpair", err);
  }
  return PipePair{.read_fd = inbound[0],
                  .write_fd = outbound[0],
                  .peer_read_fd = outbound[1],
                  .peer_write_fd = inbound[1]};
}

}  // namespace tavrel::platform
