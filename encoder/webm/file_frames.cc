#include "encoder/webm/file_frames.h"

#include <sys/stat.h>
#include <unistd.h>
#include <webm/callback.h>
#include <webm/status.h>
#include <webm/webm_parser.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "encoder/webm/internal/fd_reader.h"
#include "encoder/webm/internal/parse.h"
#include "platform/text/format.h"

namespace tavrel::encoder::webm {

using platform::Error;
using ::webm::Status;

namespace {

constexpr uint64_t kMillisecondNs = 1'000'000;
// The largest side of a video (VP9's and AV1's largest).
constexpr uint64_t kMaxSide = 65536;
// Reading every payload: large pieces. Skipping them: pieces small enough that most payloads are
// skipped rather than read.
constexpr size_t kReadBuffer = size_t{1} << 20;
constexpr size_t kSkipBuffer = size_t{64} << 10;

// The parser's callback: checks the file's shape and hands over the header and each frame.
class FileParse : public ::webm::Callback {
 public:
  FileParse(Payloads payloads, const WebMFileVisitor& visitor, uint64_t fileSize)
      : payloads_(payloads), visitor_(visitor), fileSize_(fileSize) {}

  // Holds an error only after a callback has returned the status made by stop.
  const Error& StopReason() const { return stopReason_; }

  // Hands over the header of a file without frames.
  Error End() {
    // An empty input also ends up here, since the parser finds nothing wrong with it.
    if (!header_) return Error::New("no video track");
    return headerGiven_ ? Error() : giveHeader();
  }

  // Every element must fit in the file: the parser allocates what an element's size declares,
  // and a few bytes may declare any size.
  Status OnElementBegin(const ::webm::ElementMetadata& element, ::webm::Action* action) override {
    *action = ::webm::Action::kRead;
    if (segmentEnded_) return stop(Error::New("data after the end of the segment"));
    if (element.size != ::webm::kUnknownElementSize &&
        element.position != ::webm::kUnknownElementPosition &&
        element.size > fileSize_ - std::min(fileSize_, element.position + element.header_size)) {
      return stop(Error::New(platform::Sprintf(
          "the file ends inside an element: the one at byte %d declares %d bytes, more than follow",
          element.position, element.size)));
    }
    return ok();
  }
  Status OnSegmentEnd(const ::webm::ElementMetadata&) override {
    segmentEnded_ = true;
    return ok();
  }

  Status OnInfo(const ::webm::ElementMetadata&, const ::webm::Info& info) override {
    // Cluster and block times are added up as milliseconds without scaling, so another scale would
    // give wrong times. An info element that leaves the scale out passes, as the parser's default
    // is 1,000,000 ns.
    if (info.timecode_scale.value() != kMillisecondNs) {
      return stop(Error::New(
          platform::Sprintf("time-code scale %d ns, not 1 ms", info.timecode_scale.value())));
    }
    muxingApp_ = info.muxing_app.value();
    writingApp_ = info.writing_app.value();
    return ok();
  }

  Status OnTrackEntry(const ::webm::ElementMetadata&, const ::webm::TrackEntry& entry) override {
    if (header_) return stop(Error::New("more than one track"));
    if (entry.track_type.value() != ::webm::TrackType::kVideo) {
      return stop(Error::New("not a video track"));
    }
    header_ = internal::HeaderOf(entry, muxingApp_, writingApp_);
    if (header_->width == 0 || header_->height == 0 || header_->width > kMaxSide ||
        header_->height > kMaxSide) {
      return stop(Error::New(platform::Sprintf("size %dx%d, not from 1 to %d", header_->width,
                                               header_->height, kMaxSide)));
    }
    return ok();
  }

  Status OnTag(const ::webm::ElementMetadata&, const ::webm::Tag& tag) override {
    for (const auto& simple : tag.tags) {
      if (simple.value().name.value() != kPartFramesTag) continue;
      platform::Result<media::FrameRange> range =
          media::ParseFrameRange(simple.value().string.value());
      if (!range.ok()) return stop(range.error().Wrap(std::string("tag ") + kPartFramesTag));
      // If the tag occurs more than once, the last one before the first frame counts. A later one
      // is still parsed, and can fail the file, but the header has already gone out.
      part_ = *range;
    }
    return ok();
  }

  Status OnClusterBegin(const ::webm::ElementMetadata&, const ::webm::Cluster& cluster,
                        ::webm::Action* action) override {
    // A frame's time is its cluster's plus its block's 16-bit offset, which must fit in 64 bits.
    if (cluster.timecode.value() > uint64_t{INT64_MAX - INT16_MAX}) {
      return stop(Error::New(platform::Sprintf("a cluster at %d ms, later than any frame can be",
                                               cluster.timecode.value())));
    }
    clusterTimeMs_ = static_cast<int64_t>(cluster.timecode.value());
    *action = ::webm::Action::kRead;
    return ok();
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
    // The library's default handler skips the payload's bytes.
    if (payloads_ == Payloads::kSkip) return Callback::OnFrame(metadata, reader, remaining);
    // The buffer only grows, so that no byte is cleared before it is read over.
    if (payload_.size() < metadata.size) payload_.resize(metadata.size);
    // The buffer may be longer than this frame: after one of 5000 bytes, a frame of 300 leaves
    // 5000 in place, and only the first 300 are handed over.
    payloadSize_ = metadata.size;
    return internal::ReadPayload(reader, metadata.size, remaining, payload_);
  }

  Status OnBlockGroupEnd(const ::webm::ElementMetadata&, const ::webm::BlockGroup& group) override {
    additions_.clear();
    for (const auto& more : group.additions.value().block_mores) {
      additions_.push_back({more.value().id.value(), internal::Bytes(more.value().data.value())});
    }
    // A block group has no key flag; a frame that references no other block is a key frame.
    return endFrame(group.references.empty());
  }
  Status OnSimpleBlockEnd(const ::webm::ElementMetadata&,
                          const ::webm::SimpleBlock& block) override {
    // Drops the additions of an earlier block group, whose data they only viewed.
    additions_.clear();
    return endFrame(block.is_key_frame);
  }

 private:
  static Status ok() { return Status(Status::kOkCompleted); }
  Status stop(Error err) {
    stopReason_ = std::move(err);
    return Status(internal::kStopped);
  }

  Error giveHeader() {
    // Set before the visitor runs, so the header is handed over at most once even if the visitor
    // fails.
    headerGiven_ = true;
    header_->part = part_;
    return visitor_.header(*header_);
  }

  Status beginFrame(const ::webm::Block& block, ::webm::Action* action) {
    *action = ::webm::Action::kRead;
    if (!header_) return stop(Error::New("a frame before the track header"));
    if (block.track_number != header_->trackNumber) return stop(Error::New("a second track"));
    if (block.num_frames != 1) return stop(Error::New("laced blocks"));
    if (!headerGiven_) {
      if (Error err = giveHeader()) return stop(err);
    }
    timeMs_ = clusterTimeMs_ + block.timecode;
    payloadSize_ = 0;
    inFrame_ = true;
    return ok();
  }

  // Hands over the frame read, if any: a block group without a block holds none.
  Status endFrame(bool key) {
    if (!inFrame_) return ok();
    inFrame_ = false;
    const WebMFrame frame{.timeMs = timeMs_,
                          .key = key,
                          .payload = std::string_view(payload_.data(), payloadSize_),
                          .additions = additions_};
    if (Error err = visitor_.frame(frame)) return stop(err);
    return ok();
  }

  const Payloads payloads_;
  const WebMFileVisitor& visitor_;
  const uint64_t fileSize_;
  std::string muxingApp_;
  std::string writingApp_;
  std::optional<WebMHeader> header_;
  std::optional<media::FrameRange> part_;  // from the segment's tags before the first frame
  bool headerGiven_ = false;
  bool segmentEnded_ = false;
  int64_t clusterTimeMs_ = 0;
  bool inFrame_ = false;  // a block has begun and its frame is not yet handed over
  int64_t timeMs_ = 0;    // of the frame being read
  std::string payload_;   // holds the frame being read, its first payloadSize_ bytes
  size_t payloadSize_ = 0;
  std::vector<WebMBlockAddition> additions_;  // its block additions, viewing the parsed group
  Error stopReason_;
};

}  // namespace

Error ReadWebMFile(int fd, Payloads payloads, const WebMFileVisitor& visitor) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Error::New(platform::Sprintf("fstat: %s", strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Error::New("not a regular file");
  internal::FdReader reader(fd, payloads == Payloads::kRead ? kReadBuffer : kSkipBuffer);
  // Element positions count from where the reading starts.
  const off_t start = std::max<off_t>(lseek(fd, 0, SEEK_CUR), 0);
  FileParse parse(payloads, visitor, static_cast<uint64_t>(std::max<off_t>(st.st_size - start, 0)));
  ::webm::WebmParser parser;
  const Status status = parser.Feed(&parse, &reader);
  if (status.code == internal::kStopped) return parse.StopReason();
  if (status.code == internal::kReadFailed) return reader.Error();
  if (!status.completed_ok()) return Error::New(internal::StatusText(status));
  if (!reader.AtEnd()) {
    return reader.Error() ? reader.Error() : Error::New("data after the end of the segment");
  }
  return parse.End();
}

}  // namespace tavrel::encoder::webm
