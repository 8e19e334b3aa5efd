/*
 * Moves pieces from a queue to an output and, if asked, feeds each written piece to a parser that
 * counts blocks. The write comes first and the parser's result goes only into the counter, so a
 * parsing failure cannot affect the copy. After a write failure the loop keeps receiving without
 * writing.
 */
#include "encoder/webm/copier.h"

#include <webm/callback.h>
#include <webm/webm_parser.h>

#include <optional>

#include "encoder/webm/internal/piece_reader.h"

namespace tavrel::encoder::webm {
namespace {

// Counts the blocks of a stream fed in pieces; stops counting at the first parsing failure.
class FrameCounter : public ::webm::Callback {
 public:
  explicit FrameCounter(std::atomic<int64_t>& frames) : frames_(&frames) {}

  void Feed(std::string_view piece) {
    if (failed_) return;
    reader_.Set(piece);
    const ::webm::Status status = parser_.Feed(this, &reader_);
    // kWouldBlock means that the parser used up the piece and waits for the next one; with any
    // other status, completion included, no more pieces are fed.
    failed_ = status.code != ::webm::Status::kWouldBlock;
  }

  ::webm::Status OnBlockGroupEnd(const ::webm::ElementMetadata&,
                                 const ::webm::BlockGroup&) override {
    return count();
  }
  ::webm::Status OnSimpleBlockEnd(const ::webm::ElementMetadata&,
                                  const ::webm::SimpleBlock&) override {
    return count();
  }

 private:
  ::webm::Status count() {
    frames_->fetch_add(1, std::memory_order_relaxed);
    return ::webm::Status(::webm::Status::kOkCompleted);
  }

  std::atomic<int64_t>* frames_;
  ::webm::WebmParser parser_;
  internal::PieceReader reader_;
  bool failed_ = false;
};

}  // namespace

platform::Error CopyChunks(platform::Queue<std::string>& chunks, media::Output& output,
                           platform::Signal& done, std::atomic<int64_t>* framesWritten) {
  std::optional<FrameCounter> counter;
  if (framesWritten != nullptr) counter.emplace(*framesWritten);
  platform::Error err;
  while (std::optional<std::string> chunk = chunks.Receive()) {
    if (err) continue;
    err = output.Append(*chunk);
    if (err) {
      // Closed here already, because the loop may go on draining for long; the close after the
      // loop then repeats it.
      done.Close();
    } else if (counter) {
      counter->Feed(*chunk);
    }
  }
  done.Close();
  return err;
}

}  // namespace tavrel::encoder::webm
