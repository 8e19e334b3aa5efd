// Raw DEFLATE as WebSocket per-message compression uses it (RFC 7692, section 7.2): a message is
// compressed with a sync flush and without the 0x00 0x00 0xff 0xff that ends the flush, and
// decompressed with those four bytes put back.
//
// Each object is used by one thread at a time.
#ifndef TAVREL_PLATFORM_WEBSOCKET_INTERNAL_DEFLATE_H_
#define TAVREL_PLATFORM_WEBSOCKET_INTERNAL_DEFLATE_H_

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

struct z_stream_s;

namespace tavrel::platform::websocket::internal {

class Deflater {
 public:
  // level: zlib's 1 (fastest) to 9; window_bits: 9 to 15.
  Deflater(int level, int window_bits);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // message compressed on its own, without reference to earlier messages.
  [[nodiscard]] Result<std::string> Compress(std::string_view message);

 private:
  const int level_, window_bits_;
  std::unique_ptr<z_stream_s> z_;  // set up on first use
};

class Inflater {
 public:
  // keep_context: a message may refer back to earlier ones (the peer takes over its context).
  explicit Inflater(bool keep_context);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The message that data, one message's compressed payload, holds. Fails on data that is not
  // valid DEFLATE.
  [[nodiscard]] Result<std::string> Decompress(std::string_view data);

 private:
  const bool keep_context_;
  bool must_reset_ = false;        // the last message ended the stream or failed
  std::unique_ptr<z_stream_s> z_;  // set up on first use
};

}  // namespace tavrel::platform::websocket::internal

#endif  // TAVREL_PLATFORM_WEBSOCKET_INTERNAL_DEFLATE_H_
