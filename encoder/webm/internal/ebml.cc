/*
 * Encodes EBML elements by appending bytes to the caller's string: an id, a size field, then the
 * value. Integers go out most significant byte first through one shared helper. A size field of n
 * bytes holds 7n value bits with a marker bit just above them, and the marker's place tells a
 * reader the field's length.
 */
#include "encoder/webm/internal/ebml.h"

#include <bit>

namespace tavrel::encoder::webm::internal {
namespace {

// The number of bytes that hold value, at least 1.
size_t byteLength(uint64_t value) {
  // The bound of 8 also keeps the shift below 64 bits. 0 and 255 take 1 byte, 256 takes 2.
  size_t n = 1;
  while (n < 8 && (value >> (8 * n)) != 0) ++n;
  return n;
}

void appendBigEndian(std::string& out, uint64_t value, size_t length) {
  for (size_t i = length; i-- > 0;) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The length of the shortest size field for size; all-ones values are reserved for "unknown".
size_t sizeLength(uint64_t size) {
  // 126 fits one byte, but 127 with its marker would be 0xFF, the unknown size, so it takes two.
  size_t n = 1;
  while (n < 8 && size >= (uint64_t{1} << (7 * n)) - 1) ++n;
  return n;
}

// Ids carry their marker bits, so the plain byte count is the encoded length: 0x4286 gives 2.
size_t idLength(uint32_t id) { return byteLength(id); }

}  // namespace

void AppendId(std::string& out, uint32_t id) { appendBigEndian(out, id, idLength(id)); }

void AppendSize(std::string& out, uint64_t size) {
  const size_t n = sizeLength(size);
  appendBigEndian(out, size | (uint64_t{1} << (7 * n)), n);
}

void AppendSize8(std::string& out, uint64_t size) {
  appendBigEndian(out, size | (uint64_t{1} << 56), 8);
}

void AppendUint(std::string& out, uint32_t id, uint64_t value) {
  const size_t n = byteLength(value);
  AppendId(out, id);
  AppendSize(out, n);
  appendBigEndian(out, value, n);
}

void AppendInt(std::string& out, uint32_t id, int64_t value) {
  size_t n = 1;
  // Grows n until value fits in n bytes of two's complement: -128 and 127 take 1, 128 takes 2.
  while (n < 8 && (value < -(int64_t{1} << (8 * n - 1)) || value >= (int64_t{1} << (8 * n - 1)))) {
    ++n;
  }
  AppendId(out, id);
  AppendSize(out, n);
  appendBigEndian(out, static_cast<uint64_t>(value), n);
}

void AppendFloat(std::string& out, uint32_t id, double value) {
  AppendId(out, id);
  AppendSize(out, 8);
  appendBigEndian(out, std::bit_cast<uint64_t>(value), 8);
}

void AppendUint8Bytes(std::string& out, uint32_t id, uint64_t value) {
  AppendId(out, id);
  AppendSize(out, 8);
  appendBigEndian(out, value, 8);
}

void AppendBytes(std::string& out, uint32_t id, std::string_view value) {
  AppendId(out, id);
  AppendSize(out, value.size());
  out.append(value);
}

void AppendVoid(std::string& out, size_t length) {
  // One id byte and a size field of one byte (up to 126 bytes of body) or two.
  const size_t fieldLength = length - 1 <= 127 ? 1 : 2;
  AppendId(out, kVoidId);
  const uint64_t body = length - 1 - fieldLength;
  // AppendSize would not do here: for length 129 the body is 126, which it would put in one byte,
  // leaving the element a byte short.
  appendBigEndian(out, body | (uint64_t{1} << (7 * fieldLength)), fieldLength);
  out.append(body, '\0');
}

size_t ElementLength(uint32_t id, uint64_t valueLength) {
  return idLength(id) + sizeLength(valueLength) + valueLength;
}

}  // namespace tavrel::encoder::webm::internal
