// The segment pipeline between the input, the page's encoders and the output.
//
// The input is cut into segments of segmentFrames consecutive frames. Each encoder asks for a
// segment, fetches its frames one by one, and sends back the encoded chunks of the segment in
// order (the first a key frame), then its end. The output takes the chunks of segment 0, then of
// segment 1, and so on, each as soon as it is there. Memory stays bounded: no more segments are
// handed out than encoders until the earliest of them is written, so a finished segment waits
// only while earlier ones are still encoding, and the input is read ahead by at most
// encoders * segmentFrames frames.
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

// A segment handed to an encoder: frames first .. first + count - 1, to be drawn at the size of
// the first frame of the input.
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
  SegmentPipeline(int encoders, int64_t segmentFrames);

  // The input side. AddFrame waits while the read-ahead is full; false once aborted.
  bool AddFrame(std::string image, int64_t width, int64_t height);
  // No more frames come.
  void EndInput();

  // The encoders' side. The next segment, once its first frame has been read and fewer segments
  // than encoders are unwritten; nullopt when the input has ended before it, or on Abort.
  std::optional<SegmentPlan> NextSegment();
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

  // The size of the first frame of the input; zero before it.
  FrameSize FirstFrameSize();

  // Ends every wait; from then on nothing is taken or handed out.
  void Abort();

 private:
  struct Segment {
    std::vector<EncodedChunk> chunks;
    size_t written = 0;  // chunks handed to the output
    int64_t received = 0;
    bool ended = false;
  };

  // The segments that the frames read so far fall into.
  int64_t segmentsRead() const;
  bool segmentReady() const;
  bool outputDue() const;

  const int encoders_;
  const int64_t segmentFrames_;
  std::mutex mu_;
  std::condition_variable changed_;        // any change below
  std::map<int64_t, std::string> frames_;  // read and not yet taken
  int64_t read_ = 0;
  bool inputEnded_ = false;
  bool aborted_ = false;
  FrameSize size_;                       // of the first frame
  std::map<int64_t, Segment> segments_;  // handed out and not yet written
  int64_t handedOut_ = 0;
  int64_t nextToWrite_ = 0;
};

}  // namespace tavrel::encoder_webcodecs

#endif  // TAVREL_ENCODER_WEBCODECS_SEGMENTS_H_
