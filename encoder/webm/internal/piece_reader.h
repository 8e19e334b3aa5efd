// For the stages that parse the recorder's stream: libwebm's reader over the piece at hand.
//
// A PieceReader is used from one thread at a time.
#ifndef TAVREL_ENCODER_WEBM_INTERNAL_PIECE_READER_H_
#define TAVREL_ENCODER_WEBM_INTERNAL_PIECE_READER_H_

#include <webm/reader.h>
#include <webm/status.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tavrel::encoder::webm::internal {

// The parser's view of the current piece: it has nothing more to give (kWouldBlock) until the
// next piece is set, or the end of the stream (kEndOfFile) once End was called.
class PieceReader : public ::webm::Reader {
 public:
  void Set(std::string_view piece) { piece_ = piece; }
  void End() { ended_ = true; }
  bool Empty() const { return piece_.empty(); }

  ::webm::Status Read(size_t count, uint8_t* buffer, uint64_t* read) override {
    *read = take(count);
    if (*read > 0) std::memcpy(buffer, piece_.data() - *read, *read);
    return status(*read, count);
  }
  ::webm::Status Skip(uint64_t count, uint64_t* skipped) override {
    *skipped = take(count);
    return status(*skipped, count);
  }
  uint64_t Position() const override { return position_; }

 private:
  uint64_t take(uint64_t count) {
    const uint64_t n = std::min<uint64_t>(count, piece_.size());
    piece_.remove_prefix(n);
    position_ += n;
    return n;
  }
  ::webm::Status status(uint64_t done, uint64_t wanted) const {
    if (done == wanted) return ::webm::Status(::webm::Status::kOkCompleted);
    if (done > 0) return ::webm::Status(::webm::Status::kOkPartial);
    return ::webm::Status(ended_ ? ::webm::Status::kEndOfFile : ::webm::Status::kWouldBlock);
  }

  std::string_view piece_;
  uint64_t position_ = 0;
  bool ended_ = false;
};

}  // namespace tavrel::encoder::webm::internal

#endif  // TAVREL_ENCODER_WEBM_INTERNAL_PIECE_READER_H_
