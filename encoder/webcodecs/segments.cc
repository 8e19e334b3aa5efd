#include "encoder/webcodecs/segments.h"

#include <algorithm>

#include "platform/text/format.h"

namespace tavrel::encoder_webcodecs {

using platform::Error;
using platform::Result;
using platform::Sprintf;

SegmentPipeline::SegmentPipeline(int encoders, int64_t segmentFrames, size_t readAheadBytes)
    : encoders_(encoders), segmentFrames_(segmentFrames), readAheadBytes_(readAheadBytes) {}

bool SegmentPipeline::readAheadFull(size_t nextBytes) const {
  if (frames_.empty()) return false;
  return frames_.size() >= static_cast<size_t>(encoders_ * segmentFrames_) ||
         framesBytes_ + nextBytes > readAheadBytes_;
}

bool SegmentPipeline::AddFrame(std::string image) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return aborted_ || !readAheadFull(image.size()); });
  if (aborted_) return false;
  framesBytes_ += image.size();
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
  if (read_ <= nextFirst_) return inputEnded_;  // nothing left, or its first frame not yet read
  bool room = handedOut_ - nextToWrite_ < encoders_;
  return room && (size_.width > 0 || !deciding_);
}

// Once the input has ended, every frame not yet taken is work left: a segment of an equal share
// of it lets the encoders finish at about the same time.
int64_t SegmentPipeline::nextSegmentFrames() const {
  if (!inputEnded_) return segmentFrames_;
  int64_t share = (static_cast<int64_t>(frames_.size()) + encoders_ - 1) / encoders_;
  return std::clamp<int64_t>(share, 1, std::min(segmentFrames_, read_ - nextFirst_));
}

std::optional<SegmentPlan> SegmentPipeline::NextSegment() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return aborted_ || segmentReady(); });
  if (aborted_ || read_ <= nextFirst_) return std::nullopt;
  SegmentPlan plan{.segment = handedOut_,
                   .first = nextFirst_,
                   .count = nextSegmentFrames(),
                   .width = size_.width,
                   .height = size_.height};
  if (size_.width == 0) deciding_ = plan.segment;
  segments_[handedOut_++];
  nextFirst_ += plan.count;
  return plan;
}

Error SegmentPipeline::DecideSize(int64_t segment, FrameSize size) {
  std::lock_guard lock(mu_);
  if (deciding_ != segment) {
    return Error::New(Sprintf("segment %d is not deciding the video's size", segment));
  }
  if (size.width <= 0 || size.height <= 0) {
    return Error::New(Sprintf("the video's size cannot be %dx%d", size.width, size.height));
  }
  size_ = size;
  deciding_.reset();
  changed_.notify_all();
  return Error();
}

Result<std::optional<std::string>> SegmentPipeline::TakeFrame(int64_t index) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return aborted_ || index < read_ || inputEnded_; });
  if (aborted_) return Error::New("the encoding was stopped");
  if (index >= read_) return std::optional<std::string>();
  auto frame = frames_.find(index);
  if (frame == frames_.end()) return Error::New(Sprintf("frame %d is not there", index));
  std::string image = std::move(frame->second);
  framesBytes_ -= image.size();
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
  if (deciding_ == segment) deciding_.reset();  // none of its frames decoded: the next decides
  changed_.notify_all();
  return Error();
}

bool SegmentPipeline::outputDue() const {
  if (inputEnded_ && read_ <= nextFirst_ && nextToWrite_ == handedOut_) return true;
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

FrameSize SegmentPipeline::VideoSize() {
  std::lock_guard lock(mu_);
  return size_;
}

void SegmentPipeline::Abort() {
  std::lock_guard lock(mu_);
  aborted_ = true;
  changed_.notify_all();
}

}  // namespace tavrel::encoder_webcodecs
