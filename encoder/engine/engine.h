// The seam between the program and its recording engines. An engine turns the input's frames
// into encoded video in a browser: the program hands it a Job (the work context, the browser
// session, the frames, the settings, the output, the termination signal and the counters) and
// gets back an Outcome, which the program reports the same way whichever engine ran. A new way
// of encoding is one more function of the Engine type.
//
// An engine is called from one thread at a time; everything a Job refers to outlives the call.
// The counters and the skip report are used from any of the engine's threads.
#ifndef TAVREL_ENCODER_ENGINE_ENGINE_H_
#define TAVREL_ENCODER_ENGINE_ENGINE_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "encoder/media/frame_range.h"
#include "encoder/media/frame_rate.h"
#include "encoder/media/output.h"
#include "language_server/browser/browserabstractions/vxr_client/holder.h"
#include "platform/error.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"

namespace tavrel::encoder::engine {

// The video codecs: VP8, VP9 and AV1 go into WebM, H.264 into MP4.
enum class Codec { kVP9, kVP8, kAV1, kH264 };

// The codec's name as the settings take it: "vp9", "vp8", "av1" or "h264".
constexpr std::string_view CodecName(Codec codec) {
  switch (codec) {
    case Codec::kVP8:
      return "vp8";
    case Codec::kAV1:
      return "av1";
    case Codec::kH264:
      return "h264";
    default:
      return "vp9";
  }
}

// Whether the codec's video goes into MP4 rather than WebM.
constexpr bool InMP4(Codec codec) { return codec == Codec::kH264; }

// A colour that transparent images are shown over.
struct Background {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;

  bool operator==(const Background&) const = default;
};

// What becomes of transparent images.
enum class AlphaChoice {
  kAuto,  // as the engine decides (the WebCodecs engine: as the first frame that decodes)
  kKeep,  // an alpha stream from the start (VP8 and VP9 only)
};

// What the user chose for the encoding; each engine takes what applies to it.
struct Settings {
  Codec codec = Codec::kVP9;
  std::optional<media::FrameRate> rate;  // none: the engine's own timing
  std::optional<int64_t> bitrate;        // bits per second; none: the engine's default
  // The encoders at once, for an engine that runs several; none: as many as suit the codec, the
  // video's size and the machine.
  std::optional<int> encoders;
  // The part of the input to encode, numbered as the splitter numbers its frames (marks
  // included): Job::frames starts with frame part->first and holds at most part->count frames.
  // Each frame is timed as that frame of the whole input (part->first at its time at the rate),
  // the first is a key frame, and the output says which part it is. none: the whole input.
  // REQUIRES with a part: a rate.
  std::optional<media::FrameRange> part;
  AlphaChoice alpha = AlphaChoice::kAuto;
  // Every frame shown over this colour, no alpha kept. none: black where no alpha is kept.
  std::optional<Background> background;
};

// Whether the codec's container here holds an alpha channel: VP8 and VP9 in WebM.
constexpr bool HoldsAlpha(Codec codec) { return codec == Codec::kVP8 || codec == Codec::kVP9; }

// The frame rate of an output that needs one (every WebCodecs output, and MP4 from the
// recorder) when none is set.
inline constexpr media::FrameRate kDefaultRate{30, 1};

// Counts for the progress line: written by the engine, read by anyone.
struct Counters {
  std::atomic<int64_t> framesRead = 0;     // frames taken from the input
  std::atomic<int64_t> framesWritten = 0;  // frames in the output
};

// Why an image of the input is not in the output.
enum class SkipReason {
  kNotPNG,       // no PNG header: other bytes, or too short (the header probe fails)
  kUndecodable,  // the header passes, the image does not decode
  kNoSize,       // the header gives a width or height of 0
  kCutOff,       // the input ended inside it
};

// Told of every image that an engine skips, from any of the engine's threads.
class SkipReport {
 public:
  // image counts the frames of Job::frames from 1, in their order.
  virtual void Skipped(int64_t image, SkipReason reason) = 0;

 protected:
  ~SkipReport() = default;
};

struct Job {
  const platform::Context& ctx;  // cancelled once termination is requested
  const vxrclient::Holder& browser;
  std::string_view browserAddress;       // the browser's debugging address; empty: on a pipe
  platform::Queue<std::string>& frames;  // the input's images as the splitter cuts them
  // Gets the number of the input's images once: counted ahead when the input can be read twice
  // (countedAhead), else once the input has ended; closed without one when it cannot be read.
  platform::Queue<int64_t>& framesCounted;
  bool countedAhead = false;
  const Settings& settings;
  media::Output& output;
  std::string_view outputName = "standard output";  // what the output is, for messages
  const platform::Signal& terminate;
  Counters& counters;
  bool countWritten = false;  // whether anyone reads framesWritten (counting may cost)
  SkipReport& skipped;
};

// What a run came to.
struct Outcome {
  enum class Kind {
    kDone,
    kSetUpFailed,     // reported as every set-up failure is
    kFailedReported,  // the engine has written its error line
    kFailed,          // err is still to be reported
  };
  Kind kind = Kind::kDone;
  platform::Error err;

  static Outcome Done() { return {}; }
  static Outcome SetUpFailed(platform::Error err) { return {Kind::kSetUpFailed, std::move(err)}; }
  static Outcome FailedReported(platform::Error err) {
    return {Kind::kFailedReported, std::move(err)};
  }
  static Outcome Failed(platform::Error err) { return {Kind::kFailed, std::move(err)}; }
};

// Encodes job.frames into job.output until the frames end, termination is requested or the run
// fails. Returns once everything the engine started has ended.
using Engine = Outcome (*)(const Job& job);

}  // namespace tavrel::encoder::engine

#endif  // TAVREL_ENCODER_ENGINE_ENGINE_H_
