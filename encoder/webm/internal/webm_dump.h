// For tests: everything a WebM file says about its one video track, read with libwebm's
// parser independently of the writer: header values, clusters, frames, cues and duration.
//
// Pure functions; safe to call from any thread.
#ifndef TAVREL_ENCODER_WEBM_INTERNAL_WEBM_DUMP_H_
#define TAVREL_ENCODER_WEBM_INTERNAL_WEBM_DUMP_H_

#include <webm/buffer_reader.h>
#include <webm/callback.h>
#include <webm/webm_parser.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoder/webm/writer.h"

namespace tavrel::encoder::webm::internal {

// One block of the file, filled in steps: OnBlockBegin sets the time, OnFrame the payload and
// OnBlockGroupEnd the rest. Until that last step key, additions and reference hold their defaults,
// so they mean something only once complete is true.
struct DumpedFrame {
  // Cluster time plus the block's own offset, in the file's ticks. They are milliseconds when
  // timecodeScale is 1000000, as no scaling is done here.
  int64_t timeMs = 0;
  bool key = false;
  std::string payload;
  std::vector<std::pair<uint64_t, std::string>> additions;  // (id, data)
  // Unset for a key frame; with several references in a group, the first one.
  std::optional<int64_t> reference;                         // the ReferenceBlock value
  bool complete = false;                                    // the whole block group was read
};

// Recorded when the cluster begins, so a cluster is listed even if the file ends inside it. Its
// frames run from firstFrame up to the next cluster's firstFrame, or to the end of frames for the
// last cluster.
struct DumpedCluster {
  int64_t timeMs = 0;
  // Has the same base as the cluster positions in cues, so the two can be compared directly.
  uint64_t position = 0;  // from the start of the segment's data
  bool sizeKnown = false;
  // Equals frames.size() for a last cluster that holds no whole frame.
  size_t firstFrame = 0;  // index into frames
};

// The frames are those read whole.
struct DumpedWebM {
  int parseStatus = 0;  // libwebm's status at the end; 0 when the whole file was read
  bool segmentSizeKnown = false;
  uint64_t timecodeScale = 0;
  // Unset when the file has no duration element, which is not the same as a duration of 0. Taken
  // as stored, in ticks of timecodeScale.
  std::optional<double> durationMs;
  std::string muxingApp;
  // The track fields are overwritten by each entry, so they describe a single track only when this
  // is 1.
  size_t tracks = 0;
  std::string codecId;
  std::string codecPrivate;
  std::optional<WebMColour> colour;
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t alphaMode = 0;
  std::optional<uint64_t> defaultDurationNs;
  size_t seekEntries = 0;
  std::vector<std::pair<int64_t, uint64_t>> cues;  // (time, cluster position)
  std::vector<DumpedCluster> clusters;
  std::vector<DumpedFrame> frames;
};

// Fills a DumpedWebM while the parser walks the file front to back. The callbacks rely on the
// nesting of the elements: OnSegmentBegin sets the base for cluster positions, OnClusterBegin
// records the time that OnBlockBegin adds to, and OnBlockBegin pushes the frame that OnFrame and
// OnBlockGroupEnd fill. It keeps a reference, so the dump must outlive it.
class DumpCallback : public ::webm::Callback {
 public:
  explicit DumpCallback(DumpedWebM& dump) : d_(dump) {}

  ::webm::Status OnSegmentBegin(const ::webm::ElementMetadata& m, ::webm::Action* action) override {
    // Positions in WebM count from the first byte after the segment's header. With the header at
    // 40 and 12 bytes long this is 52, and a cluster at 300 gets position 248.
    segmentData_ = m.position + m.header_size;
    d_.segmentSizeKnown = m.size != ::webm::kUnknownElementSize;
    *action = ::webm::Action::kRead;
    return ok();
  }
  ::webm::Status OnSeek(const ::webm::ElementMetadata&, const ::webm::Seek&) override {
    ++d_.seekEntries;
    return ok();
  }
  ::webm::Status OnInfo(const ::webm::ElementMetadata&, const ::webm::Info& info) override {
    d_.timecodeScale = info.timecode_scale.value();
    if (info.duration.is_present()) d_.durationMs = info.duration.value();
    d_.muxingApp = info.muxing_app.value();
    return ok();
  }
  ::webm::Status OnTrackEntry(const ::webm::ElementMetadata&,
                              const ::webm::TrackEntry& t) override {
    ++d_.tracks;
    d_.codecId = t.codec_id.value();
    const std::vector<uint8_t>& codecPrivate = t.codec_private.value();
    d_.codecPrivate.assign(codecPrivate.begin(), codecPrivate.end());
    d_.width = t.video.value().pixel_width.value();
    d_.height = t.video.value().pixel_height.value();
    d_.alphaMode = t.video.value().alpha_mode.value();
    if (t.video.value().colour.is_present()) {
      const ::webm::Colour& c = t.video.value().colour.value();
      // Keeps an absent element apart from one that is present with its default value, which
      // value() alone would not show.
      const auto present = [](const auto& e) {
        return e.is_present() ? std::optional<uint64_t>(static_cast<uint64_t>(e.value()))
                              : std::nullopt;
      };
      d_.colour = WebMColour{.matrixCoefficients = present(c.matrix_coefficients),
                             .bitsPerChannel = present(c.bits_per_channel),
                             .chromaSubsamplingHorz = present(c.chroma_subsampling_x),
                             .chromaSubsamplingVert = present(c.chroma_subsampling_y),
                             .range = present(c.range),
                             .transferCharacteristics = present(c.transfer_characteristics),
                             .primaries = present(c.primaries)};
    }
    // Left unset when absent, so that a missing element is not taken for a stored value.
    if (t.default_duration.is_present()) d_.defaultDurationNs = t.default_duration.value();
    return ok();
  }
  ::webm::Status OnClusterBegin(const ::webm::ElementMetadata& m, const ::webm::Cluster& c,
                                ::webm::Action* action) override {
    d_.clusters.push_back({static_cast<int64_t>(c.timecode.value()), m.position - segmentData_,
                           m.size != ::webm::kUnknownElementSize, d_.frames.size()});
    *action = ::webm::Action::kRead;
    return ok();
  }
  ::webm::Status OnBlockBegin(const ::webm::ElementMetadata&, const ::webm::Block& b,
                              ::webm::Action* action) override {
    DumpedFrame frame;
    // The block's timecode is relative to its cluster: 40 in a cluster at 5000 gives 5040.
    frame.timeMs = d_.clusters.back().timeMs + b.timecode;
    d_.frames.push_back(std::move(frame));
    *action = ::webm::Action::kRead;
    return ok();
  }
  ::webm::Status OnFrame(const ::webm::FrameMetadata& m, ::webm::Reader* reader,
                         uint64_t* remaining) override {
    std::string& payload = d_.frames.back().payload;
    // The reader holds the whole file, so one Read brings the payload, written from its first
    // byte. If the file is cut off here, the frame stays incomplete and DumpWebM drops it.
    payload.resize(m.size);
    uint64_t read = 0;
    ::webm::Status status =
        reader->Read(*remaining, reinterpret_cast<uint8_t*>(payload.data()), &read);
    *remaining -= read;
    return status;
  }
  ::webm::Status OnBlockGroupEnd(const ::webm::ElementMetadata&,
                                 const ::webm::BlockGroup& g) override {
    DumpedFrame& f = d_.frames.back();
    f.complete = true;
    // A block group has no key flag; a frame is a key frame when the group references no other
    // block.
    f.key = g.references.empty();
    if (!g.references.empty()) f.reference = g.references[0].value();
    // Without block additions value() gives an empty default, and the loop adds nothing.
    for (const auto& more : g.additions.value().block_mores) {
      const std::vector<uint8_t>& data = more.value().data.value();
      f.additions.emplace_back(more.value().id.value(), std::string(data.begin(), data.end()));
    }
    return ok();
  }
  ::webm::Status OnCuePoint(const ::webm::ElementMetadata&, const ::webm::CuePoint& p) override {
    // Takes the position for the cue point's first track; at throws std::out_of_range if there is
    // none.
    d_.cues.emplace_back(p.time.value(),
                         p.cue_track_positions.at(0).value().cluster_position.value());
    return ok();
  }

 private:
  static ::webm::Status ok() { return ::webm::Status(::webm::Status::kOkCompleted); }
  DumpedWebM& d_;
  uint64_t segmentData_ = 0;
};

inline DumpedWebM DumpWebM(std::string_view bytes) {
  DumpedWebM dump;
  DumpCallback callback(dump);
  ::webm::BufferReader reader(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  ::webm::WebmParser parser;
  // One Feed is enough because the reader already has all the bytes. On a failure the dump keeps
  // what was parsed up to that point.
  dump.parseStatus = parser.Feed(&callback, &reader).code;
  // Checking the last frame suffices: a block group ends before the next one begins, so an earlier
  // frame is already complete.
  if (!dump.frames.empty() && !dump.frames.back().complete) dump.frames.pop_back();
  return dump;
}

}  // namespace tavrel::encoder::webm::internal

#endif  // TAVREL_ENCODER_WEBM_INTERNAL_WEBM_DUMP_H_
