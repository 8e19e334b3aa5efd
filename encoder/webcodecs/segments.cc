#include "encoder/webcodecs/segments.h"

#include <algorithm>

#include "platform/text/format.h"

namespace tavrel::encoder::webcodecs {

using platform::Error;
using platform::Result;
using platform::Sprintf;

// Both longest and shortest are divisors and must be above zero. For 10 frames, 4 encoders,
// longest 8 and shortest 3: fewest is 2, forEncoders is min(4, 3) = 3, so count is 3 and the
// lengths are 4, 3, 3.
std::vector<int64_t> CutSegments(int64_t frames, int encoders, int64_t longest, int64_t shortest) {
  if (frames <= 0) return {};
  const int64_t fewest = (frames + longest - 1) / longest;
  const int64_t forEncoders = std::min<int64_t>(encoders, frames / shortest);
  const int64_t count = std::max<int64_t>({fewest, forEncoders, 1});
  std::vector<int64_t> lengths(static_cast<size_t>(count), frames / count);
  // The remainder goes one frame each to the first segments, so the lengths add up to frames.
  for (int64_t i = 0; i < frames % count; ++i) ++lengths[static_cast<size_t>(i)];
  return lengths;
}

const Error& ErrAskAgain() {
  static const Error err = Error::New("too many requests wait: ask again");
  return err;
}

SegmentPipeline::SegmentPipeline(int encoders, int64_t segmentFrames, int64_t shortestFrames,
                                 size_t readAheadBytes, EncodersFor encodersFor)
    : segmentFrames_(segmentFrames),
      shortestFrames_(shortestFrames),
      readAheadBytes_(readAheadBytes),
      encodersFor_(std::move(encodersFor)),
      encoders_(encoders) {}

bool SegmentPipeline::readAheadFull(size_t nextBytes) const {
  // An image larger than the whole byte limit must still get in when nothing is held, or AddFrame
  // would wait for room that never comes.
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
  settle(lock);
  return true;
}

void SegmentPipeline::HoldsAtMost(int64_t frames) {
  std::unique_lock lock(mu_);
  counted_ = frames;
  settle(lock);
}

void SegmentPipeline::CutFor(int64_t frames) {
  std::unique_lock lock(mu_);
  counted_ = frames;
  // Only frames from nextFirst_ on are cut; segments already handed out keep their lengths. With
  // 100 frames counted and 40 handed out, 60 are cut. When the count is already passed, the list
  // is empty and handOut falls back to segmentFrames_.
  std::vector<int64_t> lengths =
      CutSegments(frames - nextFirst_, encoders_, segmentFrames_, shortestFrames_);
  cut_.assign(lengths.begin(), lengths.end());
  settle(lock);
}

void SegmentPipeline::EndInput() {
  std::unique_lock lock(mu_);
  inputEnded_ = true;
  settle(lock);
}

bool SegmentPipeline::encodersBusy() const {
  const auto encoding = std::count_if(segments_.begin(), segments_.end(),
                                      [](const auto& open) { return !open.second.ended; });
  return encoding >= encoders_;
}

bool SegmentPipeline::segmentReady() const {
  if (read_ > nextFirst_) {
    // Once the input has ended, every frame left is in memory already: room does not matter.
    bool room = inputEnded_ || static_cast<int64_t>(segments_.size()) < encoders_;
    return room && !encodersBusy() && (size_.width > 0 || !deciding_);
  }
  if (deciding_) return false;
  // Every frame read is handed out: once the input has ended, a split (for an encoder that may
  // start one) or the end; before, a split once every frame counted is handed out.
  if (inputEnded_) return !encodersBusy() || !largestRest();
  return counted_ && nextFirst_ >= *counted_ && !encodersBusy() && largestRest();
}

// Of the frames not yet taken, those read and, before the input's end, those still to come up to
// its count, when it is counted.
std::optional<SegmentPipeline::Rest> SegmentPipeline::largestRest() const {
  // With segmentFrames_ 160 the minimum is 10, so a rest of 20 frames is split into 10 and 10, and
  // one of 19 is left whole.
  const int64_t minimum = std::max<int64_t>(1, segmentFrames_ / 16);
  const int64_t known = inputEnded_ ? read_ : std::max(read_, counted_.value_or(read_));
  std::optional<Rest> largest;
  for (const auto& [first, segment] : segments_) {
    const int64_t rest = std::min(segment.end, known) - segment.taken;
    // The strict comparison skips segments with nothing left and, among equals, keeps the
    // earliest.
    if (!segment.ended && rest > (largest ? largest->frames : 0)) largest = Rest{first, rest};
  }
  if (!largest || largest->frames < 2 * minimum) return std::nullopt;
  return largest;
}

// The second half of the frames not yet taken of the segment that has the most of them, when
// both halves are worth a key frame of their own. Before the input's end the rest keeps the
// segment's end, so that frames past the count still belong to a segment.
std::optional<SegmentPlan> SegmentPipeline::splitLargest() {
  std::optional<Rest> rest = largestRest();
  if (!rest) return std::nullopt;
  Segment& largest = segments_[rest->segment];
  const int64_t end = inputEnded_ ? std::min(largest.end, read_) : largest.end;
  // For a segment that ends at 100 with 40 frames taken and all read, the rest is 60 and the cut
  // 70: the old segment keeps 40 to 69, the new one gets 70 to 99.
  const int64_t cut = largest.taken + rest->frames / 2;
  largest.end = cut;
  Segment& split = segments_[cut];
  split.end = end;
  split.taken = cut;
  return SegmentPlan{
      .first = cut, .count = end - cut, .width = size_.width, .height = size_.height};
}

void SegmentPipeline::NextSegment(SegmentReady ready) {
  std::unique_lock lock(mu_);
  segmentWaits_.push_back(std::move(ready));
  settle(lock);
}

// REQUIRES: segmentReady().
std::optional<SegmentPlan> SegmentPipeline::handOut() {
  if (read_ <= nextFirst_) return splitLargest();
  int64_t count = segmentFrames_;
  if (!cut_.empty()) {
    count = cut_.front();
    cut_.pop_front();
  }
  SegmentPlan plan{
      .first = nextFirst_, .count = count, .width = size_.width, .height = size_.height};
  if (size_.width == 0) deciding_ = plan.first;
  Segment& segment = segments_[plan.first];
  segment.end = plan.first + plan.count;
  segment.taken = plan.first;
  // This may run past read_, since a segment goes out as soon as its first frame is read; its
  // later frames are waited for in TakeFrame.
  nextFirst_ += plan.count;
  return plan;
}

Error SegmentPipeline::DecideSize(int64_t segment, FrameSize size) {
  std::unique_lock lock(mu_);
  if (deciding_ != segment) {
    return Error::New(Sprintf("segment %d is not deciding the video's size", segment));
  }
  if (size.width <= 0 || size.height <= 0) {
    return Error::New(Sprintf("the video's size cannot be %dx%d", size.width, size.height));
  }
  size_ = size;
  deciding_.reset();
  if (encodersFor_) encoders_ = std::clamp(encodersFor_(size), 1, encoders_);
  settle(lock);
  return Error();
}

void SegmentPipeline::TakeFrame(int64_t segment, int64_t index, FrameReady ready) {
  std::unique_lock lock(mu_);
  // The same test as in due: a request that would not wait is never turned away, however many
  // others wait.
  const bool waits = !aborted_ && index >= read_ && !inputEnded_;
  if (waits && frameWaits_.size() + segmentWaits_.size() >= kMostWaitingRequests) {
    // The lock is released first, as ready may call back into the pipeline.
    lock.unlock();
    return ready(ErrAskAgain());
  }
  frameWaits_.push_back({segment, index, std::move(ready)});
  settle(lock);
}

// REQUIRES: the frame has been read, or the input has ended, or the pipeline is aborted.
Result<std::optional<std::string>> SegmentPipeline::take(int64_t segment, int64_t index) {
  if (aborted_) return Error::New("the encoding was stopped");
  auto open = segments_.find(segment);
  if (open == segments_.end() || open->second.ended) {
    return Error::New(Sprintf("segment %d is not being encoded", segment));
  }
  if (index < segment || index >= std::min(open->second.end, read_)) {
    return std::optional<std::string>();  // past the end of the segment or of the input
  }
  auto frame = frames_.find(index);
  // The index is within the segment and has been read, so a missing frame was taken before.
  if (frame == frames_.end()) return Error::New(Sprintf("frame %d is not there", index));
  std::string image = std::move(frame->second);
  framesBytes_ -= image.size();
  frames_.erase(frame);
  open->second.taken = std::max(open->second.taken, index + 1);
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
  // Checked before anything of it is written: each chunk encodes a frame that the segment's
  // encoder has taken, after the frame of the chunk before.
  const int64_t after = open->second.received == 0 ? segment - 1 : open->second.lastChunkFrame;
  if (chunk.frame <= after || chunk.frame >= open->second.taken) {
    return Error::New(Sprintf("segment %d: a chunk of frame %d, not of a frame taken after %d",
                              segment, chunk.frame, after));
  }
  open->second.lastChunkFrame = chunk.frame;
  open->second.chunks.push_back(std::move(chunk));
  ++open->second.received;
  changed_.notify_all();
  return Error();
}

Error SegmentPipeline::EndSegment(int64_t segment, int64_t chunks) {
  std::unique_lock lock(mu_);
  auto open = segments_.find(segment);
  if (open == segments_.end() || open->second.ended) {
    return Error::New(Sprintf("segment %d is not being encoded", segment));
  }
  if (open->second.received != chunks) {
    return Error::New(Sprintf("segment %d ended after %d chunks, but %d arrived", segment, chunks,
                              open->second.received));
  }
  // The segment stays in segments_ until its chunks are written, and until then counts against the
  // room for new ones.
  open->second.ended = true;
  if (deciding_ == segment) deciding_.reset();  // none of its frames decoded: the next decides
  settle(lock);
  return Error();
}

bool SegmentPipeline::outputDue() const {
  auto next = segments_.find(nextToWrite_);
  // No segment here means either that it is not handed out yet or that the input is written to its
  // end. The last segment's end may lie past read_: with segments of 100 and 250 frames it is 300,
  // hence the >=.
  if (next == segments_.end()) return inputEnded_ && nextToWrite_ >= read_;
  return next->second.written < next->second.chunks.size() || next->second.ended;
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
      // Writing without the lock lets encoders go on during a slow write. The segment is looked up
      // afresh on the next round.
      lock.unlock();
      Error err = write(chunk);
      lock.lock();
      if (err) {
        aborted_ = true;
        settle(lock);
        return err;
      }
      continue;
    }
    // An ended segment is no longer split, so its end is final and is the first frame of the next
    // one, a split-off rest included.
    nextToWrite_ = segment.end;
    segments_.erase(next);
    settle(lock);
    // settle has released the lock, and the loop needs it again.
    lock.lock();
  }
}

FrameSize SegmentPipeline::VideoSize() {
  std::lock_guard lock(mu_);
  return size_;
}

bool SegmentPipeline::EncodersHaveWork() {
  std::lock_guard lock(mu_);
  if (aborted_) return false;
  for (const auto& [first, segment] : segments_) {
    if (segment.ended) continue;
    const int64_t readEnd = std::min(segment.end, read_);
    // In order: a frame can be fetched, or all frames of the segment are read and it only has to
    // be finished, or no more frames will come.
    if (segment.taken < readEnd || segment.end <= read_ || inputEnded_) return true;
  }
  return segmentReady();
}

SegmentPipeline::Completions SegmentPipeline::due() {
  Completions completions;
  // Frames go before segments: take raises the segment's taken count, so a split below shares out
  // only what is really left. The frame is taken here, under the lock, and only its delivery is
  // put off.
  std::erase_if(frameWaits_, [&](FrameWait& wait) {
    if (!aborted_ && wait.index >= read_ && !inputEnded_) return false;
    completions.push_back(
        [ready = std::move(wait.ready), frame = take(wait.segment, wait.index)]() mutable {
          ready(std::move(frame));
        });
    return true;
  });
  // Each handOut changes what segmentReady looks at, so it is asked again for every waiting
  // request.
  while (!segmentWaits_.empty() && (aborted_ || segmentReady())) {
    std::optional<SegmentPlan> plan = aborted_ ? std::nullopt : handOut();
    completions.push_back([ready = std::move(segmentWaits_.front()), plan] { ready(plan); });
    segmentWaits_.pop_front();
  }
  return completions;
}

// The lock is released on return, so a caller must lock again before touching the state.
// Completions run unlocked because they may call the pipeline again, and the mutex is not
// recursive.
void SegmentPipeline::settle(std::unique_lock<std::mutex>& lock) {
  Completions completions = due();
  changed_.notify_all();
  lock.unlock();
  for (auto& complete : completions) complete();
}

void SegmentPipeline::Abort() {
  std::unique_lock lock(mu_);
  aborted_ = true;
  settle(lock);
}

}  // namespace tavrel::encoder::webcodecs
