// The file that the WebCodecs engine writes its encoders' chunks into: WebM for VP8, VP9 and
// AV1, MP4 for H.264 (fast start, the movie box at the end or fragmented, as the output allows).
// The chunks come in order, each segment's first one with its encoder's decoder configuration;
// the parallel encoders each make their own, which must describe the same stream as the first
// segment's: a later AV1 sequence header that differs fails, later H.264 parameter sets that
// differ go in-band with the segment's key frame. A VP8 or VP9 video whose first chunk carries an
// alpha chunk keeps its alpha: the track has AlphaMode 1 and each block the frame's alpha chunk as
// its block addition 1, and every chunk must carry one.
//
// A VideoFile is used from one thread at a time; it does not own its output.
#ifndef TAVREL_ENCODER_WEBCODECS_VIDEO_FILE_H_
#define TAVREL_ENCODER_WEBCODECS_VIDEO_FILE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "encoder/engine/engine.h"
#include "encoder/h264/avc_config.h"
#include "encoder/media/frame_range.h"
#include "encoder/media/frame_rate.h"
#include "encoder/media/output.h"
#include "encoder/mp4/writer.h"
#include "encoder/webcodecs/segments.h"
#include "encoder/webm/writer.h"
#include "platform/error.h"

namespace tavrel::encoder::webcodecs {

class VideoFile {
 public:
  // Starts the file of codec's video of size at rate on output with its first chunk (not yet
  // written), which must outlive the file. A file of a part of the input says which part it is.
  [[nodiscard]] static platform::Result<VideoFile> Start(
      media::Output& output, engine::Codec codec, FrameSize size, media::FrameRate rate,
      const EncodedChunk& first, const std::optional<media::FrameRange>& part = std::nullopt);

  // Writes chunk as the next frame, at frame's time at the rate; frames increase.
  platform::Error Write(const EncodedChunk& chunk, int64_t frame);

  // Completes the file, which lasts until frame end's time. Call it once, after the last Write.
  platform::Error Finish(int64_t end);

 private:
  VideoFile(engine::Codec codec, media::FrameRate rate) : codec_(codec), rate_(rate) {}
  platform::Error writeWebM(const EncodedChunk& chunk, int64_t frame);
  platform::Error writeMP4(const EncodedChunk& chunk, int64_t frame);

  engine::Codec codec_;
  media::FrameRate rate_;
  bool alpha_ = false;
  int64_t written_ = 0;
  std::optional<webm::WebMWriter> webm_;
  std::optional<mp4::MP4Writer> mp4_;
  std::string firstKeyFrame_;           // AV1: the first segment's, with its sequence header
  std::optional<h264::AVCConfig> avc_;  // H.264: the first segment's parameter sets
};

}  // namespace tavrel::encoder::webcodecs

#endif  // TAVREL_ENCODER_WEBCODECS_VIDEO_FILE_H_
