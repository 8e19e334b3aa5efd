// The segment pipeline between the input, the page's encoders and the output.
//
// The input is cut into segments of consecutive frames, segmentFrames each while the input goes
// on; once it has ended, the frames left are shared out among the encoders in shorter segments, so
// that they finish together. Each encoder asks for a segment, fetches its frames one by one, and
// sends back the encoded chunks of the segment in order (the first a key frame), then its end. The
// output takes the chunks of segment 0, then of segment 1, and so on, each as soon as it is there.
// The video's size is that of the first frame that an encoder decodes: until it is known, one
// segment at a time is handed out without a size, and its encoder reports the size (or ends the
// segment without one, when none of its frames decodes). Memory stays bounded: no more segments
// are handed out than encoders until the earliest of them is written, so a finished segment waits
// only while earlier ones are still encoding, and the input is read ahead by at most
// encoders * segmentFrames frames and readAheadBytes bytes (always at least one frame).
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

namespace tavrel::encoder_webcodecs {

// A segment handed to an encoder: frames first .. first + count - 1, to be drawn at the video's
// size, or, while that is not known (0 x 0), at the size of its first frame that decodes.
struct SegmentPlan {
  int64_t segment = 0;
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
};

class SegmentPipeline {
 public:
  SegmentPipeline(int encoders, int64_t segmentFrames, size_t readAheadBytes);

  // The input side. AddFrame waits while the read-ahead is full; false once aborted.
  bool AddFrame(std::string image);
  // No more frames come.
  void EndInput();

  // The encoders' side. The next segment, once its first frame has been read, fewer segments than
  // encoders are unwritten, and the video's size is known or no other segment is deciding it;
  // nullopt when the input has ended before it, or on Abort.
  std::optional<SegmentPlan> NextSegment();
  // The video's size, reported by the encoder of the segment handed out without one.
  platform::Error DecideSize(int64_t segment, FrameSize size);
  // Frame index, given once; nullopt when the input ended before it. Fails on a frame already
  // taken and on Abort.
  [[nodiscard]] platform::Result<std::optional<std::string>> TakeFrame(int64_t index);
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
    std::vector<EncodedChunk> chunks;
    size_t written = 0;  // chunks handed to the output
    int64_t received = 0;
    bool ended = false;
  };

  bool readAheadFull(size_t nextBytes) const;
  bool segmentReady() const;
  bool outputDue() const;
  int64_t nextSegmentFrames() const;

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
  FrameSize size_;                        // of the video; zero until decided
  std::optional<int64_t> deciding_;       // the segment handed out to decide size_
  std::map<int64_t, Segment> segments_;   // handed out and not yet written
  int64_t handedOut_ = 0;
  int64_t nextFirst_ = 0;                 // the first frame of the next segment to hand out
  int64_t nextToWrite_ = 0;
};

}  // namespace tavrel::encoder_webcodecs

#endif  // TAVREL_ENCODER_WEBCODECS_SEGMENTS_H_
