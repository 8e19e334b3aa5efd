// The segment pipeline between the input, the page's encoders and the output.
//
// The input is cut into segments of at most segmentFrames consecutive frames, each known by its
// first frame. Each encoder asks for a segment, fetches its frames one by one, and sends back the
// encoded chunks of the segment in order (the first a key frame), then its end. The output takes
// the chunks of the segment at frame 0, then of the next one, and so on, each as soon as it is
// there. Once the input has ended and every frame is handed out, an encoder that asks for more
// gets the second half of the frames not yet fetched of the segment that has the most of them
// (when both halves have at least a sixteenth of segmentFrames): that segment then ends earlier,
// and the encoders finish at about the same time. The video's size is that of the first frame
// that an encoder decodes: until it is known, one segment at a time is handed out without a size,
// and its encoder reports the size (or ends the segment without one, when none of its frames
// decodes). Memory stays bounded: while the input goes on, no more segments are handed out than
// encoders until the earliest of them is written, so a finished segment waits only while earlier
// ones are still encoding, and the input is read ahead by at most encoders * segmentFrames frames
// and readAheadBytes bytes (always at least one frame).
//
// A SegmentPipeline is safe to use from any number of threads at once; its waits end on Abort.
#ifndef TAVREL_ENCODER_WEBCODECS_SEGMENTS_H_
#define TAVREL_ENCODER_WEBCODECS_SEGMENTS_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tavrel::encoder::webcodecs {

// A segment handed to an encoder: frames first .. first + count - 1 (or fewer, when the input
// ends or the rest is split off), to be drawn at the video's size, or, while that is not known
// (0 x 0), at the size of its first frame that decodes.
struct SegmentPlan {
  int64_t first = 0;
  int64_t count = 0;
  int64_t width = 0;
  int64_t height = 0;
};

struct FrameSize {
  int64_t width = 0;
  int64_t height = 0;
};

struct EncodedChunk {
  bool key = false;
  std::string bytes;
  int64_t frame = 0;  // the number of the frame it encodes
};

class SegmentPipeline {
 public:
  SegmentPipeline(int encoders, int64_t segmentFrames, size_t readAheadBytes);

  // The input side. AddFrame waits while the read-ahead is full; false once aborted.
  bool AddFrame(std::string image);
  // No more frames come.
  void EndInput();

  // The encoders' side; a segment is named by its first frame. The next segment, once its first
  // frame has been read, fewer segments than encoders are unwritten (or the input has ended), and
  // the video's size is known or no other segment is deciding it; or, once every frame is handed
  // out, the split-off rest of a segment; nullopt when nothing is left, or on Abort.
  std::optional<SegmentPlan> NextSegment();
  // The video's size, reported by the encoder of the segment handed out without one.
  platform::Error DecideSize(int64_t segment, FrameSize size);
  // Frame index of segment, given once; nullopt when the segment or the input ends before it.
  // Fails on a frame already taken, a segment not being encoded, and on Abort.
  [[nodiscard]] platform::Result<std::optional<std::string>> TakeFrame(int64_t segment,
                                                                       int64_t index);
  // The next chunk of segment, which must be handed out and not ended; its first must be a key.
  platform::Error AddChunk(int64_t segment, EncodedChunk chunk);
  // The end of segment after chunks chunks; fails when another number of chunks arrived.
  platform::Error EndSegment(int64_t segment, int64_t chunks);

  // The output side: calls write with every chunk in order until every segment of the input is
  // written (nil) or Abort (nil too) or write fails (its error; the pipeline is aborted then).
  platform::Error WriteInOrder(const std::function<platform::Error(const EncodedChunk&)>& write);

  // The video's size; zero until an encoder has decided it.
  FrameSize VideoSize();

  // Ends every wait; from then on nothing is taken or handed out.
  void Abort();

 private:
  struct Segment {
    int64_t end = 0;    // one past its last frame; lowered when its rest is split off
    int64_t taken = 0;  // one past the last frame taken
    std::vector<EncodedChunk> chunks;
    size_t written = 0;  // chunks handed to the output
    int64_t received = 0;
    bool ended = false;
  };

  bool readAheadFull(size_t nextBytes) const;
  bool segmentReady() const;
  bool outputDue() const;
  std::optional<SegmentPlan> splitLargest();

  const int encoders_;
  const int64_t segmentFrames_;
  const size_t readAheadBytes_;
  std::mutex mu_;
  std::condition_variable changed_;        // any change below
  std::map<int64_t, std::string> frames_;  // read and not yet taken
  size_t framesBytes_ = 0;                 // in frames_
  int64_t read_ = 0;
  bool inputEnded_ = false;
  bool aborted_ = false;
  FrameSize size_;                       // of the video; zero until decided
  std::optional<int64_t> deciding_;      // the segment handed out to decide size_
  std::map<int64_t, Segment> segments_;  // handed out and not yet written, by first frame
  int64_t nextFirst_ = 0;                // the first frame of the next segment to hand out
  int64_t nextToWrite_ = 0;              // the first frame of the next segment to write
};

}  // namespace tavrel::encoder::webcodecs

#endif  // TAVREL_ENCODER_WEBCODECS_SEGMENTS_H_
