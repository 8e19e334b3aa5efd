// A WebM writer for one video track: fed the track's header values and then its frames in
// time order, it writes the EBML header, the segment's info and tracks, and the frames as
// BlockGroups (block additions and the reference to the previous frame included, which a first
// frame that is not a key frame has too, to a time just before it) in clusters;
// a cluster starts at each key frame and wherever a block's 16-bit time relative to its cluster
// would overflow. Every frame leaves in one write as soon as it is given.
//
// On an output that can be positioned (a regular file), the writer reserves room for the seek
// head and the duration, gives each cluster its size when the next one starts, and at Finish
// writes the cues (one per cluster that starts with a key frame), the duration, the seek head
// and the segment's size. Until then the segment and the open cluster have unknown sizes, so a
// file cut short anywhere still holds every frame written before the cut. Elsewhere (a pipe, a
// terminal) the stream is written once, front to back, without cues or duration.
//
// A WebMWriter is used from one thread at a time; it does not own its output.
#ifndef TAVREL_ENCODER_WEBM_WRITER_H_
#define TAVREL_ENCODER_WEBM_WRITER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encoder/media/frame_range.h"
#include "encoder/media/output.h"
#include "platform/error.h"

namespace tavrel::encoder::webm {

// The codec IDs of the video codecs that a WebM file holds. An AV1 track's CodecPrivate is its
// AV1CodecConfigurationRecord (av1::ConfigRecord), and its frames are temporal units without
// temporal delimiters (av1::BlockPayload); VP8 and VP9 tracks have none.
inline constexpr char kCodecVP8[] = "V_VP8";
inline constexpr char kCodecVP9[] = "V_VP9";
inline constexpr char kCodecAV1[] = "V_AV1";

// The name of the segment's tag that says which frames of a longer video a file holds.
inline constexpr char kPartFramesTag[] = "PART_FRAMES";

// The colour description of a video track; absent values are not written.
struct WebMColour {
  std::optional<uint64_t> matrixCoefficients;
  std::optional<uint64_t> bitsPerChannel;
  std::optional<uint64_t> chromaSubsamplingHorz;
  std::optional<uint64_t> chromaSubsamplingVert;
  std::optional<uint64_t> range;
  std::optional<uint64_t> transferCharacteristics;
  std::optional<uint64_t> primaries;

  bool operator==(const WebMColour&) const = default;
};

// The header values of the video track and of the segment.
struct WebMHeader {
  std::string muxingApp;
  std::string writingApp;
  uint64_t trackNumber = 1;
  uint64_t trackUid = 1;
  std::string codecId;       // kCodecVP8, kCodecVP9 or kCodecAV1
  std::string codecPrivate;  // empty: none
  uint64_t width = 0;
  uint64_t height = 0;
  // Frames carry an alpha plane as block addition 1.
  bool alpha = false;
  std::optional<WebMColour> colour;
  uint64_t defaultDurationNs = 0;  // 0: none
  // The frames of a longer video that this file is a part of, as frame numbers at the frame
  // rate: the segment's tag kPartFramesTag, "FIRST:COUNT", after the tracks. none: no tag.
  std::optional<media::FrameRange> part;

  bool operator==(const WebMHeader&) const = default;
};

// Extra data of a frame, such as its alpha plane.
struct WebMBlockAddition {
  uint64_t id = 1;
  std::string_view data;
};

// One frame; the views need to live only for the call that writes it.
struct WebMFrame {
  int64_t timeMs = 0;  // presentation time in milliseconds from the start
  bool key = false;
  std::string_view payload;
  std::span<const WebMBlockAddition> additions;
};

class WebMWriter {
 public:
  // Writes the header to output, which must outlive the writer.
  [[nodiscard]] static platform::Result<WebMWriter> Start(media::Output& output,
                                                          const WebMHeader& header);

  // Writes frame. Fails when its time is negative or before the previous frame's, or when the
  // output fails; nothing is written then.
  platform::Error Write(const WebMFrame& frame);

  // Completes the file on a seekable output: the last cluster's size, the cues, durationMs as
  // the duration, the seek head and the segment's size. Does nothing on other outputs. Call it
  // once, after the last Write.
  platform::Error Finish(double durationMs);

  // The bytes appended so far.
  uint64_t BytesWritten() const { return written_; }

 private:
  struct Cue {
    int64_t timeMs;
    uint64_t clusterPosition;  // from the start of the segment's data
  };

  explicit WebMWriter(media::Output& output) : output_(&output) {}
  platform::Error append(std::string_view bytes);
  platform::Error writeHeader(const WebMHeader& header);
  // Gives the open cluster its size, on a seekable output.
  platform::Error closeCluster();
  bool needsCluster(const WebMFrame& frame) const;
  std::string seekHead(uint64_t cuesPosition) const;

  media::Output* output_;
  uint64_t trackNumber_ = 1;
  uint64_t written_ = 0;
  uint64_t segmentData_ = 0;  // where the segment's data starts
  // Places reserved on a seekable output (0 when none).
  uint64_t seekHeadAt_ = 0;
  uint64_t durationAt_ = 0;
  uint64_t infoPosition_ = 0;  // from segmentData_
  uint64_t tracksPosition_ = 0;
  std::optional<int64_t> clusterTimeMs_;
  uint64_t clusterSizeAt_ = 0;  // where the open cluster's size field is
  std::optional<int64_t> previousTimeMs_;
  std::vector<Cue> cues_;
  std::string block_;  // the frame being encoded, kept to reuse its memory
};

}  // namespace tavrel::encoder::webm

#endif  // TAVREL_ENCODER_WEBM_WRITER_H_
