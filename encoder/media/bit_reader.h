// Reads the fields of a codec's headers: unsigned numbers of a given width, most significant bit
// first, and Exp-Golomb codes (H.264's ue(v), AV1's uvlc()).
//
// A BitReader is used from one thread at a time; it reads a view that must outlive it.
#ifndef TAVREL_ENCODER_MEDIA_BIT_READER_H_
#define TAVREL_ENCODER_MEDIA_BIT_READER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrel::encoder::media {

class BitReader {
 public:
  explicit BitReader(std::string_view bytes) : bytes_(bytes) {}

  // The next n bits (n <= 64) as a number; 0 once a read has gone past the end.
  uint64_t Bits(int n);
  // The next bit as a flag.
  bool Flag() { return Bits(1) != 0; }
  // An Exp-Golomb code: n zero bits, a one bit, n more bits b, giving 2^n - 1 + b. A code of more
  // than 31 leading zeros fails as a read past the end does.
  uint64_t ExpGolomb();

  // Whether a read went past the end or read a code too long.
  bool Failed() const { return failed_; }
  // The bits read so far.
  size_t Position() const { return position_; }

 private:
  std::string_view bytes_;
  size_t position_ = 0;
  bool failed_ = false;
};

}  // namespace tavrel::encoder::media

#endif  // TAVREL_ENCODER_MEDIA_BIT_READER_H_
