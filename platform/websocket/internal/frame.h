// WebSocket frame headers (RFC 6455, section 5.2) and payload masking, for the WebSocket client.
//
// Pure functions, safe to call from any thread.
#ifndef TAVREL_PLATFORM_WEBSOCKET_INTERNAL_FRAME_H_
#define TAVREL_PLATFORM_WEBSOCKET_INTERNAL_FRAME_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrel::platform::websocket::internal {

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

using MaskKey = std::array<uint8_t, 4>;

struct FrameHeader {
  bool fin = true;
  bool rsv1 = false;  // the message is compressed (first frame of a message only)
  bool rsv2 = false;
  bool rsv3 = false;
  uint8_t opcode = kText;
  bool masked = false;
  MaskKey mask{};
  uint64_t length = 0;  // of the payload
};

// The longest header: 2 bytes, an 8-byte length and a 4-byte mask key.
inline constexpr size_t kMaxHeaderSize = 14;

// The size of the header of a frame with a payload of length bytes.
size_t HeaderSize(uint64_t length, bool masked);

// Writes the header to out, which has room for kMaxHeaderSize bytes; returns its size.
size_t EncodeHeader(const FrameHeader& header, char* out);

// Parses the header at the start of data into header and returns its size, or 0 when data holds
// only part of it.
size_t DecodeHeader(std::string_view data, FrameHeader& header);

// XORs n payload bytes with key, data[0] being the payload's byte number offset. Masking twice
// restores the bytes.
void Mask(char* data, size_t n, const MaskKey& key, uint64_t offset);

}  // namespace tavrel::platform::websocket::internal

#endif  // TAVREL_PLATFORM_WEBSOCKET_INTERNAL_FRAME_H_
