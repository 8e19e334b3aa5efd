#include "encoder/webcodecs/segments.h"

#include "platform/text/format.h"

namespace tavrel::encoder_webcodecs {

using platform::Error;
using platform::Result;
using platform::Sprintf;

SegmentPipeline::SegmentPipeline(int encoders, int64_t segmentFrames)
    : encoders_(encoders), segmentFrames_(segmentFrames) {}

int64_t SegmentPipeline::segmentsRead() const {
  return (read_ + segmentFrames_ - 1) / segmentFrames_;
}

bool SegmentPipeline::AddFrame(std::string image, int64_t width, int64_t height) {
  std::unique_lock lock(mu_);
  const size_t readAhead = static_cast<size_t>(encoders_ * segmentFrames_);
  changed_.wait(lock, [&] { return aborted_ || frames_.size() < readAhead; });
  if (aborted_) return false;
  if (read_ == 0) size_ = {width, height};
  frames_.emplace(read_++, std::move(image));
  changed_.notify_all();
  return true;
}

void SegmentPipeline::EndInput() {
  std::lock_guard lock(mu_);
  inputEnded_ = true;
  changed_.notify_all();
}

bool SegmentPipeline::segmentReady() const {
  bool room = handedOut_ - nextToWrite_ < encoders_;
  return room && (read_ > handedOut_ * segmentFrames_ || inputEnded_);
}

std::optional<SegmentPlan> SegmentPipeline::NextSegment() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return aborted_ || segmentReady(); });
  if (aborted_ || read_ <= handedOut_ * segmentFrames_) return std::nullopt;
  SegmentPlan plan{.segment = handedOut_,
                   .first = handedOut_ * segmentFrames_,
                   .count = segmentFrames_,
                   .width = size_.width,
                   .height = size_.height};
  segments_[handedOut_++];
  return plan;
}

Result<std::optional<std::string>> SegmentPipeline::TakeFrame(int64_t index) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return aborted_ || index < read_ || inputEnded_; });
  if (aborted_) return Error::New("the encoding was stopped");
  if (index >= read_) return std::optional<std::string>();
  auto frame = frames_.find(index);
  if (frame == frames_.end()) return Error::New(Sprintf("frame %d is not there", index));
  std::string image = std::move(frame->second);
  frames_.erase(frame);
  changed_.notify_all();
  return std::optional<std::string>(std::move(image));
}

Error SegmentPipeline::AddChunk(int64_t segment, EncodedChunk chunk) {
  std::lock_guard lock(mu_);
  auto open = segments_.find(segment);
  if (open == segments_.end() || open->second.ended) {
    return Error::New(Sprintf("segment %d is not being encoded", segment));
  }
  if (open->second.received == 0 && !chunk.key) {
    return Error::New(Sprintf("segment %d does not start with a key frame", segment));
  }
  open->second.chunks.push_back(std::move(chunk));
  ++open->second.received;
  changed_.notify_all();
  return Error();
}

Error SegmentPipeline::EndSegment(int64_t segment, int64_t chunks) {
  std::lock_guard lock(mu_);
  auto open = segments_.find(segment);
  if (open == segments_.end() || open->second.ended) {
    return Error::New(Sprintf("segment %d is not being encoded", segment));
  }
  if (open->second.received != chunks) {
    return Error::New(Sprintf("segment %d ended after %d chunks, but %d arrived", segment, chunks,
                              open->second.received));
  }
  open->second.ended = true;
  changed_.notify_all();
  return Error();
}

bool SegmentPipeline::outputDue() const {
  if (inputEnded_ && nextToWrite_ >= segmentsRead()) return true;
  auto next = segments_.find(nextToWrite_);
  return next != segments_.end() &&
         (next->second.written < next->second.chunks.size() || next->second.ended);
}

Error SegmentPipeline::WriteInOrder(const std::function<Error(const EncodedChunk&)>& write) {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return aborted_ || outputDue(); });
    if (aborted_) return Error();
    auto next = segments_.find(nextToWrite_);
    if (next == segments_.end()) return Error();  // every segment of the input is written
    Segment& segment = next->second;
    if (segment.written < segment.chunks.size()) {
      // Moved out before the lock is released: AddChunk may grow the vector meanwhile.
      EncodedChunk chunk = std::move(segment.chunks[segment.written++]);
      lock.unlock();
      Error err = write(chunk);
      lock.lock();
      if (err) {
        aborted_ = true;
        changed_.notify_all();
        return err;
      }
      continue;
    }
    segments_.erase(next);
    ++nextToWrite_;
    changed_.notify_all();
  }
}

FrameSize SegmentPipeline::FirstFrameSize() {
  std::lock_guard lock(mu_);
  return size_;
}

void SegmentPipeline::Abort() {
  std::lock_guard lock(mu_);
  aborted_ = true;
  changed_.notify_all();
}

}  // namespace tavrel::encoder_webcodecs
