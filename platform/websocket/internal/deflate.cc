/*
 * Compresses and decompresses whole messages in memory with zlib. Both directions go through run,
 * which feeds input to zlib in pieces while makeRoom keeps space in a growing Output. A z_stream,
 * once set up, stays with its object: later calls reset it or, in an Inflater that keeps its
 * context, carry on from the previous message's window.
 */
#include "platform/websocket/internal/deflate.h"

#include <zlib.h>

#include <algorithm>

namespace tavrel::platform::websocket::internal {

namespace {

constexpr std::string_view kFlushTail("\x00\x00\xff\xff", 4);
// zlib counts bytes in 32 bits, so larger buffers are handed to it in pieces.
constexpr size_t kMaxPiece = size_t{1} << 30;
constexpr size_t kMinRoom = 64 << 10;

struct Output {
  std::string bytes;  // bytes[0, used) are output, the rest is room
  size_t used = 0;
};

// Growing may move the bytes, so next_out is worked out afresh from used. With all of 65736 bytes
// used, the size doubles to 131472, since 65736 + 65536 = 131272 is less.
void makeRoom(z_stream& z, Output& out) {
  if (out.bytes.size() - out.used < kMinRoom) {
    out.bytes.resize(std::max(out.bytes.size() * 2, out.used + kMinRoom));
  }
  z.next_out = reinterpret_cast<Bytef*>(out.bytes.data() + out.used);
  z.avail_out = static_cast<uInt>(std::min(out.bytes.size() - out.used, kMaxPiece));
}

// Runs step (deflate or inflate) over all of input, appending to out and passing flush with
// the last piece. Returns Z_OK, Z_STREAM_END when the stream ended, or zlib's error status.
int run(z_stream& z, int (*step)(z_streamp, int), std::string_view input, int flush, Output& out) {
  do {
    const size_t piece = std::min(input.size(), kMaxPiece);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(piece);
    input.remove_prefix(piece);
    const int piece_flush = input.empty() ? flush : Z_NO_FLUSH;
    // A full buffer may leave output waiting inside zlib, so step runs again until room is left
    // over. Z_BUF_ERROR only says that such a call had nothing to do.
    do {
      makeRoom(z, out);
      const int status = step(&z, piece_flush);
      out.used = reinterpret_cast<char*>(z.next_out) - out.bytes.data();
      if (status != Z_OK && status != Z_BUF_ERROR) return status;
    } while (z.avail_in > 0 || z.avail_out == 0);
  } while (!input.empty());
  return Z_OK;
}

}  // namespace

Deflater::Deflater(int level, int window_bits) : level_(level), window_bits_(window_bits) {}

Deflater::~Deflater() {
  if (z_) deflateEnd(z_.get());
}

Result<std::string> Deflater::Compress(std::string_view message) {
  if (!z_) {
    auto z = std::make_unique<z_stream>();
    // Negative window bits select raw DEFLATE, without zlib's header and checksum. z_ is set only
    // after success, so the destructor never ends a stream that was not set up.
    if (deflateInit2(z.get(), level_, Z_DEFLATED, -window_bits_, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Error::New("websocket: cannot set up compression");
    }
    z_ = std::move(z);
  } else if (deflateReset(z_.get()) != Z_OK) {
    return Error::New("websocket: cannot reset compression");
  }
  Output out;
  out.bytes.resize(deflateBound(z_.get(), message.size()) + kFlushTail.size());
  if (run(*z_, deflate, message, Z_SYNC_FLUSH, out) != Z_OK) {
    return Error::New("websocket: compression failed");
  }
  out.bytes.resize(out.used);
  if (out.bytes.ends_with(kFlushTail)) out.bytes.resize(out.used - kFlushTail.size());
  return std::move(out.bytes);
}

Inflater::Inflater(bool keep_context) : keep_context_(keep_context) {}

Inflater::~Inflater() {
  if (z_) inflateEnd(z_.get());
}

Result<std::string> Inflater::Decompress(std::string_view data) {
  if (!z_) {
    auto z = std::make_unique<z_stream>();
    // The largest window also reads data made with a smaller one, so the peer's choice need not be
    // known.
    if (inflateInit2(z.get(), -MAX_WBITS) != Z_OK) {
      return Error::New("websocket: cannot set up decompression");
    }
    z_ = std::move(z);
  } else if ((!keep_context_ || must_reset_) && inflateReset(z_.get()) != Z_OK) {
    return Error::New("websocket: cannot reset decompression");
  }
  Output out;
  out.bytes.resize(data.size() * 2 + kMinRoom);
  int status = run(*z_, inflate, data, Z_SYNC_FLUSH, out);
  if (status == Z_OK) status = run(*z_, inflate, kFlushTail, Z_SYNC_FLUSH, out);
  // Set before the error return, so that a failure is remembered too. Z_STREAM_END is a success,
  // but an ended stream cannot take another message without a reset.
  must_reset_ = status != Z_OK;
  if (status != Z_OK && status != Z_STREAM_END) {
    return Error::New("websocket: invalid compressed message");
  }
  out.bytes.resize(out.used);
  return std::move(out.bytes);
}

}  // namespace tavrel::platform::websocket::internal
