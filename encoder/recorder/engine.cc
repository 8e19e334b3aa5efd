#include "encoder/recorder/engine.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "encoder/engine/intake.h"
#include "encoder/recorder/mp4_sink.h"
#include "encoder/recorder/recorder_script.h"
#include "encoder/recorder/webm_recorder.h"
#include "encoder/webm/copier.h"
#include "encoder/webm/retimer.h"
#include "platform/guarded.h"
#include "platform/text/format.h"

namespace tavrel::encoder::recorder {

using platform::Error;
using platform::Queue;
using platform::Signal;

namespace {

// The recorder numbers the frames it is given from 1 and tells those it skips (they do not
// decode); the intake knows their images. The frames it records are the others, in order.
class PageSkips : public engine::SkipReport {
 public:
  explicit PageSkips(engine::Intake& intake) : intake_(intake) {}

  void Skipped(int64_t number, engine::SkipReason reason) override {
    {
      std::lock_guard lock(mu_);
      skipped_.insert(number - 1);
    }
    intake_.Skipped(number - 1, reason);
  }

  // The image of the recording's frame i, asked for i = 0, 1, ... in turn: the frames handed on
  // after the previous one's that the recorder skipped are passed over.
  int64_t ImageOfRecorded(int64_t i) {
    std::lock_guard lock(mu_);
    for (; recorded_ <= i; ++handed_) {
      if (!skipped_.contains(handed_)) ++recorded_;
    }
    return intake_.ImageOf(handed_ - 1).value_or(handed_ - 1);
  }

 private:
  engine::Intake& intake_;
  std::mutex mu_;
  std::set<int64_t> skipped_;  // guarded by mu_, as the next two
  int64_t handed_ = 0;         // the frames handed on that have been passed
  int64_t recorded_ = 0;       // the recorded frames among them
};

// Writes the recorder's pieces to output: H.264 as MP4 at the rate (the default rate when none is
// set); WebM as it comes, or retimed onto rate when one is set. A part's frames are each its
// image's frame of the whole input. With frames, counts there the frames written.
Error writeOutput(Queue<std::string>& chunks, const engine::Job& job, PageSkips& skips,
                  Signal& done, std::atomic<int64_t>* frames) {
  std::optional<webm::PartNumbering> part;
  if (const std::optional<media::FrameRange>& range = job.settings.part) {
    part = webm::PartNumbering{
        .range = *range,
        .frameOf = [&skips, range](int64_t i) { return range->first + skips.ImageOfRecorded(i); },
        // A part lasts to the end of its last image, skipped or not.
        .end = [&job, range] { return range->first + job.counters.framesRead.load(); }};
  }
  const std::optional<media::FrameRate>& rate = job.settings.rate;
  if (engine::InMP4(job.settings.codec)) {
    MP4Sink sink(rate.value_or(engine::kDefaultRate), job.output);
    Error err = webm::RetimeChunks(chunks, rate.value_or(engine::kDefaultRate), sink, done, frames,
                                   std::move(part));
    return err ? err.Wrap(platform::Sprintf("write MP4 to %s", job.outputName)) : err;
  }
  // Over a background the browser's alpha stream is opaque: a retimed file leaves it out.
  Error err = rate ? webm::RetimeChunks(chunks, *rate, job.output, done, frames, std::move(part),
                                        !job.settings.background)
                   : webm::CopyChunks(chunks, job.output, done, frames);
  return err ? err.Wrap(platform::Sprintf("write WebM to %s", job.outputName)) : err;
}

// Takes back the frames that the recorder has not taken yet: once the output has failed or the
// recording has ended, nothing of theirs would reach the output, and the recorder then stops at
// once. REQUIRES: the queue is closed.
void dropQueuedFrames(Queue<ScreencastFrame>& recorder) {
  while (platform::ReceiveOr(recorder, {}, platform::Clock::now()).item) {
  }
}

// Hands every frame that passes the header probe to the recorder, in order, until the frames
// end, termination is requested or the writer is done (the recording has ended, the browser is
// gone, or the output failed). From then on nothing would take the frames, so the rest of the
// input is left unread.
void moveFrames(const engine::Job& job, engine::Intake& intake, Queue<ScreencastFrame>& recorder,
                const Signal& writerDone) {
  while (std::optional<engine::IntakeFrame> next = intake.Next({&writerDone, &job.terminate})) {
    ScreencastFrame frame{.data = std::move(next->data),
                          .metadata = {.deviceWidth = static_cast<double>(next->size.width),
                                       .deviceHeight = static_cast<double>(next->size.height)}};
    auto sent = platform::SendOr(recorder, frame, {&writerDone, &job.terminate});
    if (sent.kind != platform::SendResult::kSent) return;
  }
}

// colour as the page's canvas takes it: "#rrggbb".
std::string cssColour(const engine::Background& colour) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.r, colour.g, colour.b);
  return text;
}

// The type the recorder is asked for: WebM with the codec, or H.264 in Matroska.
std::string_view mimeTypeOf(engine::Codec codec) {
  switch (codec) {
    case engine::Codec::kVP8:
      return kVP8Type;
    case engine::Codec::kAV1:
      return kAV1Type;
    case engine::Codec::kH264:
      return kH264Type;
    default:
      return kVP9Type;
  }
}

}  // namespace

engine::Outcome Encode(const engine::Job& job) {
  Queue<ScreencastFrame> recorderQueue(kRecorderQueueCapacity);
  engine::Intake intake(job);
  PageSkips pageSkips(intake);
  RecorderOptions options;
  options.videoBitsPerSecond = job.settings.bitrate.value_or(0);
  options.mimeType = mimeTypeOf(job.settings.codec);
  if (engine::InMP4(job.settings.codec)) options.name = "mp4 recorder";
  if (const std::optional<engine::Background>& colour = job.settings.background) {
    options.background = cssColour(*colour);
  }
  options.skipped = &pageSkips;
  platform::Result<WebMRecording> recording =
      EncodeWebM(job.ctx, job.browser, job.browserAddress, recorderQueue, options);
  if (!recording.ok()) return engine::Outcome::SetUpFailed(recording.error());

  Signal writerDone;
  Error writeErr;
  std::jthread writer(platform::Guarded([&] {
    writeErr = writeOutput(recording->chunks(), job, pageSkips, writerDone,
                           job.countWritten ? &job.counters.framesWritten : nullptr);
  }));
  moveFrames(job, intake, recorderQueue, writerDone);
  recorderQueue.Close();
  if (writerDone.IsClosed()) dropQueuedFrames(recorderQueue);
  writer.join();  // the pieces have ended
  // The recorder's closing steps (closing its tab) need the browser session: wait for them
  // before the session closes. Each of them has its own time limit.
  recording->Wait();
  if (writeErr) return engine::Outcome::Failed(writeErr);
  if (recording->Err()) return engine::Outcome::FailedReported(recording->Err());
  return engine::Outcome::Done();
}

}  // namespace tavrel::encoder::recorder
