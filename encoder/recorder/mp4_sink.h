// The recorder's H.264 as MP4: the frames that the retimer reads from the recorder's Matroska
// stream, in Annex B form with the parameter sets in front of each key frame, go to an MP4Writer
// in the layout that the output allows (fast start, the movie box at the end, or fragmented), as
// length-prefixed NAL units. The track's 'avcC' record is built from the first key frame's
// parameter sets, which every sample then leaves out, as it leaves out access unit delimiters;
// a later key frame with other parameter sets fails, since its samples would decode wrongly. A
// segment (on a pipe, a fragment) starts at each key frame. The colour description is the
// stream's, where it has one. Each sample is its frame of the video; a part of a longer video
// (the header's part) says which part it is, as the MP4Writer writes it.
//
// An MP4Sink is used from one thread at a time; it does not own its output.
#ifndef TAVREL_ENCODER_RECORDER_MP4_SINK_H_
#define TAVREL_ENCODER_RECORDER_MP4_SINK_H_

#include <optional>
#include <string>

#include "encoder/h264/avc_config.h"
#include "encoder/media/frame_rate.h"
#include "encoder/media/output.h"
#include "encoder/mp4/writer.h"
#include "encoder/webm/retimer.h"

namespace tavrel::encoder::recorder {

// The Matroska codec ID of H.264.
inline constexpr std::string_view kMatroskaH264 = "V_MPEG4/ISO/AVC";

class MP4Sink : public webm::FrameSink {
 public:
  // Writes to output, which must outlive the sink, each sample at its frame's time at rate.
  MP4Sink(media::FrameRate rate, media::Output& output) : rate_(rate), output_(output) {}

  // Fails on a track that is not H.264.
  platform::Error Start(const webm::WebMHeader& header) override;
  // Fails on a first frame that is not a key frame with its parameter sets, on a key frame with
  // other parameter sets than the first's, and when the writer fails.
  platform::Error Write(const webm::WebMFrame& frame, int64_t number) override;
  // Completes the file, which lasts until frame end; a stream without frames leaves the output
  // empty.
  platform::Error Finish(int64_t end) override;

 private:
  platform::Error start(const h264::AVCConfig& config);

  const media::FrameRate rate_;
  media::Output& output_;
  mp4::Track track_;
  std::optional<h264::AVCConfig> config_;  // the first key frame's
  std::optional<mp4::MP4Writer> writer_;
  std::string sample_;
};

}  // namespace tavrel::encoder::recorder

#endif  // TAVREL_ENCODER_RECORDER_MP4_SINK_H_
