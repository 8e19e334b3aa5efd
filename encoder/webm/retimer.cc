/*
 * Turns a parsed WebM stream into frames at a fixed rate and passes them to a FrameSink. Retimer
 * forwards its calls to Parse, which sets each piece on reader_ and runs the libwebm parser. The
 * parser calls back with the track entry, which becomes header_, and with blocks, whose bytes
 * gather in payload_ until the end callback writes the frame. The sink starts with the first
 * frame, or in Finish for a track without frames. A callback's fault travels through stop() and
 * check() into error_, which answers later Feed calls. retimeChunks drives a Retimer from a queue
 * until the queue ends.
 */
#include "encoder/webm/retimer.h"

#include <webm/callback.h>
#include <webm/reader.h>
#include <webm/status.h>
#include <webm/webm_parser.h>

#include <optional>
#include <vector>

#include "encoder/webm/internal/parse.h"
#include "encoder/webm/internal/piece_reader.h"

namespace tavrel::encoder::webm {

using platform::Error;
using ::webm::Status;

namespace {

// The WebM output of a Retimer.
class WebMSink : public FrameSink {
 public:
  WebMSink(media::FrameRate rate, media::Output& output) : rate_(rate), output_(output) {}

  // Has to succeed before Write or Finish is called, since both use writer_ without checking it;
  // Parse keeps to that with started_.
  Error Start(const WebMHeader& header) override {
    platform::Result<WebMWriter> writer = WebMWriter::Start(output_, header);
    if (!writer.ok()) return writer.error();
    writer_.emplace(std::move(writer).value());
    return Error();
  }
  Error Write(const WebMFrame& frame, int64_t) override { return writer_->Write(frame); }
  // end is a frame number, not a time: a stream of 230 frames ends at 230, which the rate turns
  // into milliseconds.
  Error Finish(int64_t end) override { return writer_->Finish(rate_.DurationMs(end)); }

 private:
  const media::FrameRate rate_;
  media::Output& output_;
  std::optional<WebMWriter> writer_;
};

}  // namespace

// The parser's callback: collects the header values, then each frame, and hands every complete
// frame to the sink.
class Retimer::Parse : public ::webm::Callback {
 public:
  Parse(media::FrameRate rate, FrameSink& sink, std::optional<PartNumbering> part)
      : rate_(rate), part_(std::move(part)), sink_(sink) {}
  // Members are built in declaration order, so ownSink_ has to stay declared ahead of sink_, which
  // is bound to the object it points to.
  Parse(media::FrameRate rate, media::Output& output, std::optional<PartNumbering> part,
        bool keepAlpha)
      : rate_(rate),
        part_(std::move(part)),
        keepAlpha_(keepAlpha),
        ownSink_(std::make_unique<WebMSink>(rate, output)),
        sink_(*ownSink_) {}

  Error Feed(std::string_view piece) {
    if (error_) return error_;
    if (completed_ && !piece.empty()) return fail(Error::New("data after the end of the segment"));
    reader_.Set(piece);
    return check(parser_.Feed(this, &reader_));
  }

  // Ends the stream, then completes the output with the frames written, after a failure too.
  Error Finish() {
    // After End an empty reader reports the end of the file instead of kWouldBlock, so this last
    // run of the parser either completes the stream or fails because an element was cut off.
    if (!error_) {
      reader_.End();
      if (!completed_) (void)check(parser_.Feed(this, &reader_));
    }
    if (!error_ && !started_ && header_) {
      if (Error err = start()) return fail(err);
    }
    if (!started_ || finished_) return error_;
    // Set before the call, so that a second Finish does not complete the sink again even if this
    // one fails.
    finished_ = true;
    Error err = sink_.Finish(part_ ? part_->end() : Frames());
    // An earlier fault wins: the sink's own error is reported only when there was none.
    if (err && !error_) return fail(err);
    return error_;
  }

  int64_t Frames() const { return frames_; }

  // The names are copied into header_ when the track entry arrives, so an Info element after it no
  // longer changes them.
  Status OnInfo(const ::webm::ElementMetadata&, const ::webm::Info& info) override {
    muxingApp_ = info.muxing_app.value();
    writingApp_ = info.writing_app.value();
    return Status(Status::kOkCompleted);
  }

  Status OnTrackEntry(const ::webm::ElementMetadata&, const ::webm::TrackEntry& entry) override {
    // header_ also marks that a track was seen, so a second entry stops the parser whatever its
    // type.
    if (header_) return stop(Error::New("more than one track"));
    if (entry.track_type.value() != ::webm::TrackType::kVideo) return stop(Error::New("not video"));
    header_ = internal::HeaderOf(entry, muxingApp_, writingApp_);
    header_->defaultDurationNs = rate_.PeriodNs();
    if (!keepAlpha_) header_->alpha = false;
    if (part_) header_->part = part_->range;
    return Status(Status::kOkCompleted);
  }

  Status OnBlockBegin(const ::webm::ElementMetadata&, const ::webm::Block& block,
                      ::webm::Action* action) override {
    return beginFrame(block, action);
  }
  Status OnSimpleBlockBegin(const ::webm::ElementMetadata&, const ::webm::SimpleBlock& block,
                            ::webm::Action* action) override {
    return beginFrame(block, action);
  }

  Status OnFrame(const ::webm::FrameMetadata& metadata, ::webm::Reader* reader,
                 uint64_t* remaining) override {
    // The parser calls again for the same frame when a piece ran out inside it. For a payload of
    // 5000 bytes whose first 4096 are at hand, the first call sizes the buffer to 5000 and the
    // second finds that size and reads the other 904.
    if (payload_.size() != metadata.size) payload_.resize(metadata.size);  // the first call
    return internal::ReadPayload(reader, metadata.size, remaining, payload_);
  }

  Status OnBlockGroupEnd(const ::webm::ElementMetadata&, const ::webm::BlockGroup& group) override {
    std::vector<WebMBlockAddition> additions;
    // Bytes gives views of data that the group owns, so the frame has to be written before this
    // callback returns.
    for (const auto& more : group.additions.value().block_mores) {
      if (!keepAlpha_) break;
      additions.push_back({more.value().id.value(), internal::Bytes(more.value().data.value())});
    }
    // A block in a group has no key flag of its own: it is a key frame if the group refers to no
    // other block.
    return endFrame(group.references.empty(), additions);
  }
  Status OnSimpleBlockEnd(const ::webm::ElementMetadata&,
                          const ::webm::SimpleBlock& block) override {
    return endFrame(block.is_key_frame, {});
  }

  Status OnSegmentEnd(const ::webm::ElementMetadata&) override {
    completed_ = true;
    return Status(Status::kOkCompleted);
  }

 private:
  Error fail(Error err) {
    error_ = err.Wrap("retime WebM stream");
    return error_;
  }
  // The parser passes back just a status code, so the reason waits in stopReason_ until check()
  // sees kStopped.
  Status stop(Error err) {
    stopReason_ = err;
    return Status(internal::kStopped);
  }

  // The result of one Feed of the parser.
  Error check(const Status& status) {
    if (status.code == internal::kStopped) return fail(stopReason_);
    // The normal result between pieces: the parser wants more and the piece is used up.
    // kWouldBlock with bytes left over is treated as a failure below.
    if (status.code == Status::kWouldBlock && reader_.Empty()) return Error();
    if (status.completed_ok()) {
      completed_ = true;
      return reader_.Empty() ? Error() : fail(Error::New("data after the end of the segment"));
    }
    return fail(Error::New(internal::StatusText(status)));
  }

  Status beginFrame(const ::webm::Block& block, ::webm::Action* action) {
    *action = ::webm::Action::kRead;
    // Comes first because the next check reads header_.
    if (!header_) return stop(Error::New("a frame before the track header"));
    if (block.track_number != header_->trackNumber) return stop(Error::New("a second track"));
    // payload_ and the frame's time serve one frame per block, so a block with several cannot be
    // taken apart here.
    if (block.num_frames != 1) return stop(Error::New("laced blocks"));
    payload_.clear();
    return Status(Status::kOkCompleted);
  }

  // Hands the sink the header; the sink counts as started only once that has succeeded, so that
  // a sink that failed to start is never asked to finish.
  Error start() {
    if (Error err = sink_.Start(*header_)) return err;
    started_ = true;
    return Error();
  }

  Status endFrame(bool key, std::span<const WebMBlockAddition> additions) {
    if (!started_) {
      if (Error err = start()) return stop(err);
    }
    const int64_t i = frames_;
    // With a part whose frameOf(0) is 100, the stream's first frame gets number 100 and that
    // frame's time, while frames_ goes from 0 to 1.
    const int64_t number = part_ ? part_->frameOf(i) : i;
    const WebMFrame frame{.timeMs = rate_.FrameTimeMs(number),
                          .key = key,
                          .payload = payload_,
                          .additions = additions};
    if (Error err = sink_.Write(frame, number)) return stop(err);
    // Counted only after a successful write, so Frames() leaves out a frame the sink refused.
    frames_ = i + 1;
    return Status(Status::kOkCompleted);
  }

  const media::FrameRate rate_;
  const std::optional<PartNumbering> part_;
  const bool keepAlpha_ = true;
  std::unique_ptr<FrameSink> ownSink_;  // for WebM output
  FrameSink& sink_;
  ::webm::WebmParser parser_;
  internal::PieceReader reader_;
  std::string muxingApp_;
  std::string writingApp_;
  std::optional<WebMHeader> header_;
  bool started_ = false;  // the sink has the header
  std::string payload_;   // the frame being read
  int64_t frames_ = 0;
  bool completed_ = false;
  bool finished_ = false;  // the sink has completed its output
  Error stopReason_;
  Error error_;
};

Retimer::Retimer(media::FrameRate rate, media::Output& output, std::optional<PartNumbering> part,
                 bool keepAlpha)
    : parse_(std::make_unique<Parse>(rate, output, std::move(part), keepAlpha)) {}
Retimer::Retimer(media::FrameRate rate, FrameSink& sink, std::optional<PartNumbering> part)
    : parse_(std::make_unique<Parse>(rate, sink, std::move(part))) {}
// Defined here, where Parse is complete, because unique_ptr needs the whole type to delete it.
Retimer::~Retimer() = default;

Error Retimer::Feed(std::string_view piece) { return parse_->Feed(piece); }
Error Retimer::Finish() { return parse_->Finish(); }
int64_t Retimer::Frames() const { return parse_->Frames(); }

namespace {

Error retimeChunks(platform::Queue<std::string>& chunks, Retimer& retimer, platform::Signal& done,
                   std::atomic<int64_t>* framesWritten) {
  Error err;
  while (std::optional<std::string> chunk = chunks.Receive()) {
    // Keeps receiving after a fault without parsing, so that the sender finds room until the queue
    // ends.
    if (err) continue;
    err = retimer.Feed(*chunk);
    // Stored before the error is looked at, so frames written ahead of a fault in the same piece
    // count too. Relaxed order is enough for a bare counter that publishes no other data.
    if (framesWritten != nullptr) framesWritten->store(retimer.Frames(), std::memory_order_relaxed);
    if (err) {
      (void)retimer.Finish();  // completes a file with the frames before the fault
      done.Close();
    }
  }
  if (!err) err = retimer.Finish();
  // On either path done closes after Finish has returned, so whoever waits for it finds the output
  // already completed as far as it can be.
  done.Close();
  return err;
}

}  // namespace

Error RetimeChunks(platform::Queue<std::string>& chunks, media::FrameRate rate,
                   media::Output& output, platform::Signal& done,
                   std::atomic<int64_t>* framesWritten, std::optional<PartNumbering> part,
                   bool keepAlpha) {
  Retimer retimer(rate, output, std::move(part), keepAlpha);
  return retimeChunks(chunks, retimer, done, framesWritten);
}

Error RetimeChunks(platform::Queue<std::string>& chunks, media::FrameRate rate, FrameSink& sink,
                   platform::Signal& done, std::atomic<int64_t>* framesWritten,
                   std::optional<PartNumbering> part) {
  Retimer retimer(rate, sink, std::move(part));
  return retimeChunks(chunks, retimer, done, framesWritten);
}

}  // namespace tavrel::encoder::webm
