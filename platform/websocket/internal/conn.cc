/*
 * Carries whole messages over a connected socket as WebSocket frames, from the client's side.
 * Write compresses a message if called for, checks its frame against the size limit and sends it
 * masked. Read joins fragments into one message and answers pings on the way, so pongs are sent
 * from the reading thread and share write_mu_ with Write. The first read failure is kept and shuts
 * the socket down for both directions. Close may come from any thread and wakes blocked calls,
 * while the descriptor is released only by the destructor.
 */
#include "platform/websocket/internal/conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/text/format.h"
#include "platform/websocket/internal/deflate.h"
#include "platform/websocket/internal/frame.h"

namespace tavrel::platform::websocket {

const Error& ErrMessageTooLarge() {
  static const Error err = Error::New("websocket: message too large");
  return err;
}

const Error& ErrClosed() {
  static const Error err = Error::New("websocket: use of closed connection");
  return err;
}

namespace internal {
namespace {

// Room for each receive, and also the payload size from which data bypasses the buffer.
constexpr size_t kReadBufferSize = 64 << 10;
// Payloads longer than the read buffer are received straight into the message, this much at a
// time, so that memory grows with the bytes that arrive, not with the length a header claims.
constexpr size_t kReadChunk = 4 << 20;
// Frames go out in pieces of this size, since masking works on a copy of the payload.
constexpr size_t kWriteChunk = 256 << 10;
// The protocol's limit for the payload of ping, pong and close frames.
constexpr uint64_t kMaxControlPayload = 125;
constexpr int kCompressionLevel = 1;
// zlib cannot make raw DEFLATE with a smaller window; with a smaller limit we send plain only.
constexpr int kMinWindowBits = 9;

Error protocolError(std::string_view what) {
  return Error::New(Sprintf("websocket: protocol error: %s", what));
}

// The error that a close frame with payload ends the connection with.
Error closeError(std::string_view payload) {
  // A close code takes two bytes, so a shorter payload holds none.
  if (payload.size() < 2) return Error::New("websocket: close");
  // The code is big-endian: bytes 3 and 232 give 3 * 256 + 232 = 1000. The casts keep bytes from
  // 128 up from turning negative where char is signed.
  const int code = static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]);
  std::string text = Sprintf("websocket: close %d", code);
  if (payload.size() > 2) text.append(": ").append(payload.substr(2));
  return Error::New(std::move(text));
}

Error socketError(std::string_view op, int err) {
  return Error::New(Sprintf("websocket: %s: %s", op, std::system_category().message(err)));
}

class Conn final : public MessageConn {
 public:
  // Takes over fd. The bytes in received are the first that the frames are read from, before
  // anything from the socket.
  Conn(int fd, std::string received, const Agreement& agreement, const Options& options)
      : fd_(fd),
        options_(options),
        compression_(agreement.compression),
        rbuf_(std::move(received)),
        inflater_(agreement.server_context_takeover),
        rng_(std::random_device()()) {
    // Without a deflater only sending is plain; compressed messages are still accepted when
    // compression was agreed.
    if (compression_ && agreement.client_window_bits >= kMinWindowBits) {
      deflater_.emplace(kCompressionLevel, agreement.client_window_bits);
    }
  }

  ~Conn() override {
    Close();
    ::close(fd_);
  }

  Error Write(std::string_view message) override;
  Result<std::string> Read() override;

  void Close() override {
    // Only shuts down, which wakes a recv or send blocked in another thread. Closing the
    // descriptor here could let its number be reused while that thread still works with it.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  bool fits(size_t payload) const {
    // The header counts too, with its 4 bytes of mask. Under a limit of 1000 a payload of 992
    // bytes fits, as its header takes 8, and one of 993 does not.
    return options_.write_buffer_size == 0 ||
           HeaderSize(payload, true) + payload <= options_.write_buffer_size;
  }

  Result<std::string> readGuarded();
  Result<std::string> readMessage();
  Error control(const FrameHeader& header);
  Error readHeader(FrameHeader& header);
  Error readPayload(uint64_t n, std::string& out);
  Error receive();
  Error recvAll(char* p, size_t n);
  Result<size_t> recvSome(char* p, size_t n);
  Error sendFrame(uint8_t opcode, bool compressed, std::string_view payload);
  Error sendAll(const char* p, size_t n);

  const int fd_;
  const Options options_;
  const bool compression_;
  std::atomic<bool> closed_ = false;

  // Used by the reading thread only.
  std::string rbuf_;  // received bytes; those from rpos_ on are not consumed yet
  size_t rpos_ = 0;
  Inflater inflater_;
  Error read_err_;  // set once the connection has ended for reading

  std::optional<Deflater> deflater_;  // used by the writing thread only; empty: send plain
  std::mutex write_mu_;               // one frame at a time, from Write or a pong
  std::mt19937 rng_;                  // guarded by write_mu_
  std::vector<char> wbuf_;            // guarded by write_mu_
};

Error Conn::Write(std::string_view message) {
  if (closed_) return ErrClosed();
  const bool compress =
      deflater_ && (message.size() <= options_.compression_threshold || !fits(message.size()));
  std::string compressed;
  if (compress) {
    Result<std::string> deflated = deflater_->Compress(message);
    if (!deflated.ok()) return deflated.error();
    compressed = std::move(deflated).value();
  }
  const std::string_view payload = compress ? std::string_view(compressed) : message;
  // Measured on what would really be sent, after compression. Nothing has been written yet, so the
  // connection can be used further.
  if (!fits(payload.size())) return ErrMessageTooLarge();
  std::lock_guard lock(write_mu_);
  return sendFrame(kText, compress, payload);
}

Result<std::string> Conn::Read() {
  // After Close, messages still in the buffer are not delivered either.
  if (!read_err_ && closed_) read_err_ = ErrClosed();
  if (read_err_) return read_err_;
  Result<std::string> message = readGuarded();
  if (!message.ok()) {
    // Kept for good, because after a failure the position in the byte stream may be lost and
    // further bytes could not be told apart as frames.
    read_err_ = message.error();
    ::shutdown(fd_, SHUT_RDWR);  // the connection has ended, for writes too
  }
  return message;
}

// readMessage, with a message too large for memory turned into an error.
Result<std::string> Conn::readGuarded() {
  // Made before reading starts, so that the handlers need not build an error when memory has just
  // run out.
  static const Error kTooLarge = Error::New("websocket: incoming message too large to hold");
  try {
    return readMessage();
  } catch (const std::bad_alloc&) {
    return kTooLarge;
  } catch (const std::length_error&) {
    return kTooLarge;
  }
}

Result<std::string> Conn::readMessage() {
  std::string message;
  bool started = false, compressed = false;
  for (;;) {
    FrameHeader header;
    if (Error err = readHeader(header)) return err;
    if (header.masked || header.rsv2 || header.rsv3) {
      return protocolError("masked frame or reserved bits set");
    }
    if (header.opcode >= kClose) {
      if (Error err = control(header)) return err;
      // Control frames may come between the fragments of a message, so message and started are
      // left as they are.
      continue;
    }
    if (header.opcode > kBinary) return protocolError(Sprintf("opcode %d", header.opcode));
    // The first frame must not be a continuation and each later one must be: an error exactly when
    // the two sides differ.
    if (started != (header.opcode == kContinuation)) {
      return protocolError(started ? "new message inside a fragmented one"
                                   : "continuation outside a message");
    }
    // Compression is marked on a message's first frame only and covers all its fragments, so they
    // are joined before being inflated.
    if (header.rsv1 && (started || !compression_)) {
      return protocolError("unexpected compressed frame");
    }
    if (!started) compressed = header.rsv1;
    started = true;
    if (Error err = readPayload(header.length, message)) return err;
    if (header.fin) break;
  }
  if (compressed) return inflater_.Decompress(message);
  return message;
}

// Handles a ping, pong or close frame; a close frame ends the connection with its error.
Error Conn::control(const FrameHeader& header) {
  // Checked before the payload is read, so that a control frame can make us hold no more than 125
  // bytes.
  if (!header.fin || header.rsv1 || header.length > kMaxControlPayload) {
    return protocolError("invalid control frame");
  }
  std::string payload;
  if (Error err = readPayload(header.length, payload)) return err;
  switch (header.opcode) {
    case kPing: {
      // We are on the reading thread here, and a Write may be sending; the pong must not land in
      // the middle of its frame.
      std::lock_guard lock(write_mu_);
      return sendFrame(kPong, false, payload);
    }
    case kPong:
      return Error();
    case kClose:
      // Reported as an error even for a normal close, so that Read stops and shuts the socket
      // down.
      return closeError(payload);
  }
  return protocolError(Sprintf("opcode %d", header.opcode));
}

Error Conn::readHeader(FrameHeader& header) {
  for (;;) {
    // A size of 0 means that the header is not complete yet; it is decoded again from its start
    // once more bytes have arrived.
    const size_t size = DecodeHeader(std::string_view(rbuf_).substr(rpos_), header);
    if (size > 0) {
      rpos_ += size;
      return Error();
    }
    if (Error err = receive()) return err;
  }
}

Error Conn::readPayload(uint64_t n, std::string& out) {
  while (n > 0) {
    const size_t buffered = rbuf_.size() - rpos_;
    // Buffered bytes came first, so they are used up before the socket is read again. A payload of
    // 10 MiB with 1000 bytes buffered takes those 1000, then 4 MiB twice, then the last 2096152
    // bytes directly.
    if (buffered > 0) {
      const size_t take = std::min<uint64_t>(n, buffered);
      out.append(rbuf_, rpos_, take);
      rpos_ += take;
      n -= take;
    } else if (n >= kReadBufferSize) {
      const size_t old = out.size(), want = std::min<uint64_t>(n, kReadChunk);
      out.resize(old + want);
      // Receives exactly want bytes, so nothing of the next frame ends up in this message.
      if (Error err = recvAll(out.data() + old, want)) return err;
      n -= want;
    } else if (Error err = receive()) {
      return err;
    }
  }
  return Error();
}

// Appends at least one received byte to the buffer.
Error Conn::receive() {
  // Dropping the consumed bytes keeps the buffer from growing over the connection's life; rpos_
  // has to return to 0 with it.
  rbuf_.erase(0, rpos_);
  rpos_ = 0;
  const size_t old = rbuf_.size();
  rbuf_.resize(old + kReadBufferSize);
  Result<size_t> n = recvSome(rbuf_.data() + old, kReadBufferSize);
  // Cuts off the part that recv did not fill, which would otherwise be read as frame data.
  rbuf_.resize(old + (n.ok() ? *n : 0));
  return n.error();
}

Error Conn::recvAll(char* p, size_t n) {
  while (n > 0) {
    Result<size_t> got = recvSome(p, n);
    if (!got.ok()) return got.error();
    p += *got;
    n -= *got;
  }
  return Error();
}

Result<size_t> Conn::recvSome(char* p, size_t n) {
  for (;;) {
    const ssize_t got = ::recv(fd_, p, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    const int err = errno;
    if (got < 0 && err == EINTR) continue;
    // Checked before the end of file, since our own shutdown also makes recv return 0.
    if (closed_) return ErrClosed();
    if (got == 0) return Error::New("websocket: read: unexpected EOF");
    return socketError("read", err);
  }
}

// REQUIRES: write_mu_ held.
Error Conn::sendFrame(uint8_t opcode, bool compressed, std::string_view payload) {
  FrameHeader header{
      .rsv1 = compressed, .opcode = opcode, .masked = true, .length = payload.size()};
  // A new key for each frame, as the protocol asks of clients.
  const uint32_t key = rng_();
  std::memcpy(header.mask.data(), &key, sizeof(key));
  wbuf_.resize(kMaxHeaderSize + kWriteChunk);
  size_t used = EncodeHeader(header, wbuf_.data());
  uint64_t offset = 0;
  // Runs at least once, so that a frame with an empty payload still sends its header.
  do {
    const size_t n = std::min<uint64_t>(payload.size() - offset, wbuf_.size() - used);
    std::memcpy(wbuf_.data() + used, payload.data() + offset, n);
    // The offset keeps the 4-byte key in step with the payload across pieces, whatever their
    // lengths.
    Mask(wbuf_.data() + used, n, header.mask, offset);
    if (Error err = sendAll(wbuf_.data(), used + n)) return err;
    offset += n;
    // Only the first piece starts with the header; later ones fill the buffer from its beginning.
    used = 0;
  } while (offset < payload.size());
  return Error();
}

Error Conn::sendAll(const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would
    // end the process. send may take only part of the bytes, hence the loop.
    const ssize_t sent = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (sent < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return closed_ ? ErrClosed() : socketError("write", err);
    }
    p += sent;
    n -= sent;
  }
  return Error();
}

}  // namespace

std::unique_ptr<MessageConn> NewConn(int fd, std::string received, const Agreement& agreement,
                                     const Options& options) {
  return std::make_unique<Conn>(fd, std::move(received), agreement, options);
}

}  // namespace internal
}  // namespace tavrel::platform::websocket
