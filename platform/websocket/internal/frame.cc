/*
 * Converts between FrameHeader and its bytes on the wire, and masks payloads. The encoder and
 * HeaderSize share one rule for the width of the length field, while the decoder takes the width
 * from the code it reads. No state is kept between calls, so a caller masking a payload in pieces
 * passes each piece's offset.
 */
#include "platform/websocket/internal/frame.h"

#include <cstring>

namespace tavrel::platform::websocket::internal {

namespace {
constexpr uint8_t kFin = 0x80, kRsv1 = 0x40, kRsv2 = 0x20, kRsv3 = 0x10, kOpcodeBits = 0x0f;
constexpr uint8_t kMaskBit = 0x80, kLengthBits = 0x7f;
constexpr uint8_t kLength16 = 126, kLength64 = 127;

size_t lengthFieldSize(uint64_t length) {
  if (length < kLength16) return 0;
  return length <= 0xffff ? 2 : 8;
}
}  // namespace

size_t HeaderSize(uint64_t length, bool masked) {
  return 2 + lengthFieldSize(length) + (masked ? 4 : 0);
}

size_t EncodeHeader(const FrameHeader& header, char* out) {
  auto* p = reinterpret_cast<uint8_t*>(out);
  p[0] = (header.fin ? kFin : 0) | (header.rsv1 ? kRsv1 : 0) | (header.rsv2 ? kRsv2 : 0) |
         (header.rsv3 ? kRsv3 : 0) | (header.opcode & kOpcodeBits);
  const size_t field = lengthFieldSize(header.length);
  // Lengths up to 125 are their own code: 125 needs no field, 126 takes two bytes and 65536 takes
  // eight.
  const uint8_t code = field == 0 ? header.length : field == 2 ? kLength16 : kLength64;
  p[1] = (header.masked ? kMaskBit : 0) | code;
  // Highest byte first: 256 in two bytes gives 256 >> 8 = 1, then 0.
  for (size_t i = 0; i < field; ++i) p[2 + i] = header.length >> (8 * (field - 1 - i));
  size_t size = 2 + field;
  if (header.masked) {
    std::memcpy(p + size, header.mask.data(), header.mask.size());
    size += header.mask.size();
  }
  return size;
}

size_t DecodeHeader(std::string_view data, FrameHeader& header) {
  if (data.size() < 2) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const uint8_t code = p[1] & kLengthBits;
  const size_t field = code == kLength64 ? 8 : code == kLength16 ? 2 : 0;
  const bool masked = p[1] & kMaskBit;
  const size_t size = 2 + field + (masked ? 4 : 0);
  // header is written only past this point, so a partial header leaves it unchanged. A complete
  // one has at least two bytes, so 0 is never a real size.
  if (data.size() < size) return 0;
  header.fin = p[0] & kFin;
  header.rsv1 = p[0] & kRsv1;
  header.rsv2 = p[0] & kRsv2;
  header.rsv3 = p[0] & kRsv3;
  header.opcode = p[0] & kOpcodeBits;
  header.masked = masked;
  header.length = field == 0 ? code : 0;
  for (size_t i = 0; i < field; ++i) header.length = header.length << 8 | p[2 + i];
  header.mask = {};
  if (masked) std::memcpy(header.mask.data(), p + 2 + field, header.mask.size());
  return size;
}

void Mask(char* data, size_t n, const MaskKey& key, uint64_t offset) {
  // Eight bytes at a time with the key repeated and rotated to the payload position.
  uint8_t word_key[8];
  // At offset 5 the word starts with key[1], as 5 % 4 = 1. Eight is a multiple of the key's
  // length, so the same word fits every later step.
  for (size_t i = 0; i < 8; ++i) word_key[i] = key[(offset + i) % 4];
  uint64_t k;
  std::memcpy(&k, word_key, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    w ^= k;
    std::memcpy(data + i, &w, 8);
  }
  // i is a multiple of 8 here, so the last bytes start again at word_key[0].
  for (; i < n; ++i) data[i] ^= word_key[i % 8];
}

}  // namespace tavrel::platform::websocket::internal
