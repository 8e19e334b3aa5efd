// The retiming stage: reads a WebM stream of one video track, cut into pieces at arbitrary
// points, and writes the same frames at a fixed frame rate: frame i at FrameTimeMs(i), the
// track's default duration one frame period, through a WebMWriter or another container's sink.
// Every frame's payload and block additions pass byte for byte, in order; key frames stay key
// frames and every other frame refers to the one before it. Nothing is held back but the headers
// (until the first frame) and the frame being read, so each frame leaves as soon as its last byte
// has come in.
//
// The stream is parsed with libwebm's streaming parser. A stream it cannot read, one with more
// than one track or with laced blocks, and one that ends inside an element, fail with an
// error; the frames before the fault have been written, and a seekable output is completed.
//
// A Retimer is used from one thread at a time; RetimeChunks runs on the task that calls it.
#ifndef TAVREL_ENCODER_WEBM_RETIMER_H_
#define TAVREL_ENCODER_WEBM_RETIMER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "encoder/media/frame_range.h"
#include "encoder/media/frame_rate.h"
#include "encoder/webm/writer.h"
#include "platform/error.h"
#include "platform/sync/chan.h"

namespace tavrel::encoder::webm {

// A part of a longer video as a retimed stream holds it: the frames of the whole that it stands
// for, the number in the whole of the stream's frame i (asked for i = 0, 1, ... in turn), and the
// frame that the file lasts until, asked once the stream has ended.
struct PartNumbering {
  media::FrameRange range;
  std::function<int64_t(int64_t)> frameOf;
  std::function<int64_t()> end;
};

// Where the retimed frames go: the track's header, then each frame with its time on the rate.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Once, before the first frame; at the end for a stream with a track but no frame.
  virtual platform::Error Start(const WebMHeader& header) = 0;
  // Writes frame, frame number `number` of the video, at that frame's time.
  virtual platform::Error Write(const WebMFrame& frame, int64_t number) = 0;
  // Completes the output, which lasts until frame end, once; also after a failure.
  virtual platform::Error Finish(int64_t end) = 0;
};

class Retimer {
 public:
  // Writes WebM to output, which must outlive the Retimer. With part, the stream is that part of
  // a longer video: its frame i is written as frame part->frameOf(i), the file lasts until
  // part->end() and says which part it is. Without keepAlpha, the frames' block additions (an
  // alpha stream) are left out and the track has no alpha.
  Retimer(media::FrameRate rate, media::Output& output,
          std::optional<PartNumbering> part = std::nullopt, bool keepAlpha = true);
  // Hands the frames to sink, which must outlive the Retimer, numbered as above.
  Retimer(media::FrameRate rate, FrameSink& sink, std::optional<PartNumbering> part = std::nullopt);
  ~Retimer();
  Retimer(const Retimer&) = delete;
  Retimer& operator=(const Retimer&) = delete;

  // Reads the next piece of the stream, writing every frame it completes. After an error, later
  // calls return the same error.
  platform::Error Feed(std::string_view piece);

  // Ends the stream: checks that it is complete and completes a seekable output. Writes the
  // header of a stream that has a track but no frame.
  platform::Error Finish();

  // The frames written so far.
  int64_t Frames() const;

 private:
  class Parse;
  std::unique_ptr<Parse> parse_;
};

// Retimes the pieces of chunks onto output and returns the first failure. After a failure the
// remaining pieces are read and dropped, so that their producer never waits for room. Closes
// done when the pieces have ended or at the failure. With framesWritten, stores there the number
// of frames written so far. part is the Retimer's.
[[nodiscard]] platform::Error RetimeChunks(platform::Queue<std::string>& chunks,
                                           media::FrameRate rate, media::Output& output,
                                           platform::Signal& done,
                                           std::atomic<int64_t>* framesWritten = nullptr,
                                           std::optional<PartNumbering> part = std::nullopt,
                                           bool keepAlpha = true);
// RetimeChunks into sink.
[[nodiscard]] platform::Error RetimeChunks(platform::Queue<std::string>& chunks,
                                           media::FrameRate rate, FrameSink& sink,
                                           platform::Signal& done,
                                           std::atomic<int64_t>* framesWritten = nullptr,
                                           std::optional<PartNumbering> part = std::nullopt);

}  // namespace tavrel::encoder::webm

#endif  // TAVREL_ENCODER_WEBM_RETIMER_H_
