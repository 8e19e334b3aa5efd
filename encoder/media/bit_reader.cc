/*
 * Each read goes through Bits, which checks a whole field against the end before taking a bit, so
 * a field that does not fit consumes nothing and the failure sticks.
 */
#include "encoder/media/bit_reader.h"

namespace tavrel::encoder::media {

uint64_t BitReader::Bits(int n) {
  if (failed_ || position_ + static_cast<size_t>(n) > bytes_.size() * 8) {
    failed_ = true;
    return 0;
  }
  uint64_t value = 0;
  for (int i = 0; i < n; ++i, ++position_) {
    const auto byte = static_cast<uint8_t>(bytes_[position_ / 8]);
    value = value << 1 | ((byte >> (7 - position_ % 8)) & 1);
  }
  return value;
}

uint64_t BitReader::ExpGolomb() {
  int zeros = 0;
  while (!Flag()) {
    if (failed_ || ++zeros > 31) {
      failed_ = true;
      return 0;
    }
  }
  // For 00111, zeros is 2 and rest is 3, giving 4 - 1 + 3 = 6.
  const uint64_t rest = Bits(zeros);
  return failed_ ? 0 : (uint64_t{1} << zeros) - 1 + rest;
}

}  // namespace tavrel::encoder::media
