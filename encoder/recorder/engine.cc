#include "encoder/recorder/engine.h"

#include <thread>

#include "encoder/frames/png_frames.h"
#include "encoder/recorder/webm_recorder.h"
#include "encoder/webm/copier.h"
#include "encoder/webm/retimer.h"
#include "platform/guarded.h"

namespace tavrel::encoder::recorder {

using platform::Error;
using platform::Queue;
using platform::Signal;

namespace {

// Writes the recorder's pieces to output: as they come, or retimed onto rate when one is set.
// With frames, counts there the frames written.
Error writeOutput(Queue<std::string>& chunks, const std::optional<media::FrameRate>& rate,
                  media::Output& output, Signal& done, std::atomic<int64_t>* frames) {
  if (rate) return webm::RetimeChunks(chunks, *rate, output, done, frames);
  Error err = webm::CopyChunks(chunks, output, done, frames);
  return err ? err.Wrap("write WebM to standard output") : err;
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
void moveFrames(const engine::Job& job, Queue<ScreencastFrame>& recorder,
                const Signal& writerDone) {
  for (;;) {
    auto next = platform::ReceiveOr(job.frames, {&writerDone, &job.terminate});
    if (!next.item) return;
    job.counters.framesRead.fetch_add(1, std::memory_order_relaxed);
    platform::Result<frames::PNGDimensions> size = frames::getPNGDimensions(*next.item);
    if (!size.ok()) continue;
    ScreencastFrame frame{.data = std::move(*next.item),
                          .metadata = {.deviceWidth = static_cast<double>(size->width),
                                       .deviceHeight = static_cast<double>(size->height)}};
    auto sent = platform::SendOr(recorder, frame, {&writerDone, &job.terminate});
    if (sent.kind != platform::SendResult::kSent) return;
  }
}

}  // namespace

engine::Outcome Encode(const engine::Job& job) {
  Queue<ScreencastFrame> recorderQueue(kRecorderQueueCapacity);
  RecorderOptions options;
  options.videoBitsPerSecond = job.settings.bitrate.value_or(0);
  options.skipped = &job.skipped;
  platform::Result<WebMRecording> recording =
      EncodeWebM(job.ctx, job.browser, job.browserAddress, recorderQueue, options);
  if (!recording.ok()) return engine::Outcome::SetUpFailed(recording.error());

  Signal writerDone;
  Error writeErr;
  std::jthread writer(platform::Guarded([&] {
    writeErr = writeOutput(recording->chunks(), job.settings.rate, job.output, writerDone,
                           job.countWritten ? &job.counters.framesWritten : nullptr);
  }));
  moveFrames(job, recorderQueue, writerDone);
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
