// The segment pipeline between the input, the page's encoders and the output.
//
// The input is cut into segments of at most segmentFrames consecutive frames, each known by its
// first frame; when its number of frames is counted before it is read (CutFor), into segments of
// equal length that give every encoder one from the start (see CutSegments). Each encoder asks for
// a segment, fetches its frames one by one, and sends back the encoded chunks of the segment in
// order (the first a key frame), then its end. The output takes the chunks of the segment at frame
// 0, then of the next one, and so on, each as soon as it is there. Once the input has ended (or
// every frame that it is known to hold is handed out), an encoder that asks for more gets the
// second half of the frames not yet fetched (read or not) of the segment that has the most of them
// (when both halves have at least a sixteenth of segmentFrames): that segment then ends earlier,
// and the encoders finish at about the same time. The video's size is that of the first frame
// that an encoder decodes: until it is known, one segment at a time is handed out without a size,
// and its encoder reports the size (or ends the segment without one, when none of its frames
// decodes). Memory stays bounded: while the input goes on, no more segments are handed out than
// encoders until the earliest of them is written, so a finished segment waits only while earlier
// ones are still encoding, and the input is read ahead by at most encoders * segmentFrames frames
// and readAheadBytes bytes (always at least one frame).
//
// The waits of the encoders' side are completions: NextSegment and TakeFrame take a function that
// they call once, at once when they can answer, or else later from the thread whose call lets
// them answer (or from Abort); never with the pipeline's lock held. So no thread is held up by an
// encoder's wait, and the few threads that serve the encoders' requests never run out.
//
// Every wait holds one of the browser's connections to the origin, of which it opens six at most,
// and the requests that would end the waits (frames that are there, chunks) need connections too:
// so a request for a frame not yet read is told at once to ask again (ErrAskAgain) when
// kMostWaitingRequests requests wait already.
//
// A SegmentPipeline is safe to use from any number of threads at once; AddFrame and WriteInOrder
// wait, and every wait ends on Abort.
#ifndef TAVREL_ENCODER_WEBCODECS_SEGMENTS_H_
#define TAVREL_ENCODER_WEBCODECS_SEGMENTS_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace tavrel::encoder::webcodecs {

// A segment handed to an encoder: frames first .. first + count - 1 (or fewer, when the input
// ends or the rest is split off), to be drawn at the video's size, or, while that is not known
// (0 x 0), at the size of its first frame that decodes.
// The most requests that wait at once, for frames and for segments.
inline constexpr size_t kMostWaitingRequests = 3;

// What a request for a frame gets when it would wait while kMostWaitingRequests requests wait.
const platform::Error& ErrAskAgain();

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

// The lengths of the segments that an input of frames frames is cut into for encoders encoders,
// in order and within one frame of each other: as few as keep each at most longest frames, but
// at least encoders of them when each can still have shortest frames, and otherwise as many as
// can have shortest frames (one, below shortest frames). None for no frames.
std::vector<int64_t> CutSegments(int64_t frames, int encoders, int64_t longest, int64_t shortest);

struct EncodedChunk {
  bool key = false;
  std::string bytes;
  int64_t frame = 0;  // the number of the frame it encodes
  // Set on a segment's first chunk: the encoder's decoder configuration (H.264's avcC), empty
  // when the codec has none.
  std::optional<std::string> config;
  // The frame's alpha plane as a chunk of the alpha stream, for a video with alpha.
  std::optional<std::string> alpha;
};

class SegmentPipeline {
 public:
  // The encoders that encode at once for a video of a given size.
  using EncodersFor = std::function<int(FrameSize)>;
  // Segments of at most segmentFrames frames for encoders encoders; those cut for a counted input
  // have at least shortestFrames when they can. Once the video's size is decided, at most
  // encodersFor(size) of them (from 1 to encoders) encode at once, when encodersFor is given: the
  // others wait for a segment until one of those has ended.
  SegmentPipeline(int encoders, int64_t segmentFrames, int64_t shortestFrames,
                  size_t readAheadBytes, EncodersFor encodersFor = {});

  // The input side. AddFrame waits while the read-ahead is full; false once aborted.
  bool AddFrame(std::string image);
  // The input holds at most frames frames, known before they are all read (at the end of its
  // source, say): once every one of them is handed out, an idle encoder splits a rest without
  // waiting for the input's end.
  void HoldsAtMost(int64_t frames);
  // The input holds at most frames frames, counted before they are read: as HoldsAtMost, and
  // the segments not yet handed out are cut for them (CutSegments).
  void CutFor(int64_t frames);
  // No more frames come.
  void EndInput();

  // The encoders' side; a segment is named by its first frame. Gives ready the next segment, once
  // its first frame has been read, fewer segments than encoders are unwritten (or the input has
  // ended), and the video's size is known or no other segment is deciding it; or, once every
  // frame is handed out, the split-off rest of a segment; nullopt when nothing is left, or on
  // Abort. Segments go to the waiting calls in the order of the calls.
  using SegmentReady = std::function<void(std::optional<SegmentPlan>)>;
  void NextSegment(SegmentReady ready);
  // The video's size, reported by the encoder of the segment handed out without one.
  platform::Error DecideSize(int64_t segment, FrameSize size);
  // Gives ready frame index of segment, once it has been read (given once); nullopt when the
  // segment or the input ends before it. Fails on a frame already taken, a segment not being
  // encoded, and on Abort; with ErrAskAgain at once when it would wait and too many wait.
  using FrameReady = std::function<void(platform::Result<std::optional<std::string>>)>;
  void TakeFrame(int64_t segment, int64_t index, FrameReady ready);
  // The next chunk of segment, which must be handed out and not ended; its first must be a key,
  // and each must encode a frame of the segment taken already, after the previous chunk's.
  platform::Error AddChunk(int64_t segment, EncodedChunk chunk);
  // The end of segment after chunks chunks; fails when another number of chunks arrived.
  platform::Error EndSegment(int64_t segment, int64_t chunks);

  // The output side: calls write with every chunk in order until every segment of the input is
  // written (nil) or Abort (nil too) or write fails (its error; the pipeline is aborted then).
  platform::Error WriteInOrder(const std::function<platform::Error(const EncodedChunk&)>& write);

  // The video's size; zero until an encoder has decided it.
  FrameSize VideoSize();

  // Whether the encoders have work that they could do now, without waiting for the input: a
  // frame to fetch, a segment whose frames have all been read to finish, or a segment to ask
  // for. While they have none, they wait for the input, and their silence is no fault of theirs.
  bool EncodersHaveWork();

  // Ends every wait; from then on nothing is taken or handed out.
  void Abort();

 private:
  struct Segment {
    int64_t end = 0;    // one past its last frame; lowered when its rest is split off
    int64_t taken = 0;  // one past the last frame taken
    std::vector<EncodedChunk> chunks;
    size_t written = 0;  // chunks handed to the output
    int64_t received = 0;
    int64_t lastChunkFrame = 0;  // the frame of the last chunk received
    bool ended = false;
  };

  struct FrameWait {
    int64_t segment = 0;
    int64_t index = 0;
    FrameReady ready;
  };
  using Completions = std::vector<std::function<void()>>;

  bool readAheadFull(size_t nextBytes) const;
  // Whether as many segments are being encoded as encoders may encode at once.
  bool encodersBusy() const;
  bool segmentReady() const;
  bool outputDue() const;
  // The first frame of the segment with the most frames not yet taken, when they are enough to
  // split, and how many they are.
  struct Rest {
    int64_t segment = 0;
    int64_t frames = 0;
  };
  std::optional<Rest> largestRest() const;
  std::optional<SegmentPlan> splitLargest();
  std::optional<SegmentPlan> handOut();
  platform::Result<std::optional<std::string>> take(int64_t segment, int64_t index);
  // The waits that the state now lets end, taken from their lists; each is to be run once the
  // lock is released.
  Completions due();
  // Wakes the waiting threads, releases lock and runs the waits that have ended.
  void settle(std::unique_lock<std::mutex>& lock);

  const int64_t segmentFrames_;
  const int64_t shortestFrames_;
  const size_t readAheadBytes_;
  const EncodersFor encodersFor_;
  std::mutex mu_;
  std::condition_variable changed_;        // any change below, for AddFrame and WriteInOrder
  std::map<int64_t, std::string> frames_;  // read and not yet taken
  size_t framesBytes_ = 0;                 // in frames_
  int64_t read_ = 0;
  bool inputEnded_ = false;
  bool aborted_ = false;
  FrameSize size_;                         // of the video; zero until decided
  int encoders_;                           // that encode at once: encodersFor_(size_) once decided
  std::optional<int64_t> deciding_;        // the segment handed out to decide size_
  std::map<int64_t, Segment> segments_;    // handed out and not yet written, by first frame
  int64_t nextFirst_ = 0;                  // the first frame of the next segment to hand out
  std::optional<int64_t> counted_;         // the frames that the input holds at most, if known
  std::deque<int64_t> cut_;                // the lengths of the next segments, when counted
  int64_t nextToWrite_ = 0;                // the first frame of the next segment to write
  std::deque<SegmentReady> segmentWaits_;  // in the order of the calls
  std::vector<FrameWait> frameWaits_;
};

}  // namespace tavrel::encoder::webcodecs

#endif  // TAVREL_ENCODER_WEBCODECS_SEGMENTS_H_
