/*
 * Exercises the segment pipeline from its three sides (input, encoders, output) and checks the
 * lengths that CutSegments chooses. Completions run inside the call that lets them answer, so most
 * tests play all sides on one thread: Answer captures what a completion gives, Given polls it
 * without waiting, and the helpers built on Get block until it is there. Such a blocking helper
 * hangs the test unless the pipeline can answer already or another thread will make it. Threads
 * run only where AddFrame or WriteInOrder has to wait beside the encoders. An Error is true when
 * it holds a failure, so EXPECT_TRUE around a call that returns one expects a refusal.
 */
#include "encoder/webcodecs/segments.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace tavrel::encoder::webcodecs {
namespace {

using platform::Error;
using platform::Result;

// 2^40 bytes, far above what these tests add, so that only the bound of encoders * segmentFrames
// frames limits the read-ahead.
constexpr size_t kNoByteLimit = size_t(1) << 40;

// What a completion gives, once it has.
template <class T>
class Answer {
 public:
  // The promise is shared because std::function needs a copyable callable and a std::promise can
  // only be moved; sharing also keeps it alive if the completion outlives the Answer. A second
  // call of the completion would throw from set_value, so "called once" is checked too.
  std::function<void(T)> Callback() {
    return [promise = promise_](T value) { promise->set_value(std::move(value)); };
  }
  // A wait of zero only polls. Not to be called after Get, which leaves the future without a
  // state.
  bool Given() const {
    return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Waits for the value and moves it out, so it can be called once per Answer.
  T Get() { return future_.get(); }

 private:
  // Declared before future_, whose initializer reads it: members are initialized in the order of
  // their declaration.
  std::shared_ptr<std::promise<T>> promise_ = std::make_shared<std::promise<T>>();
  std::future<T> future_ = promise_->get_future();
};

// The segment that NextSegment gives, waiting for it.
std::optional<SegmentPlan> nextSegment(SegmentPipeline& pipeline) {
  Answer<std::optional<SegmentPlan>> answer;
  pipeline.NextSegment(answer.Callback());
  return answer.Get();
}

// The frame that TakeFrame gives, waiting for it.
Result<std::optional<std::string>> takeFrame(SegmentPipeline& pipeline, int64_t segment,
                                             int64_t index) {
  Answer<Result<std::optional<std::string>>> answer;
  pipeline.TakeFrame(segment, index, answer.Callback());
  return answer.Get();
}

// One encoder's work: every segment it gets, each frame's bytes sent back as one chunk, the
// first of each segment a key; a segment without a size decides it (8x6) at its first frame. A
// frame it is told to ask again for is asked for again.
void encodeAll(SegmentPipeline& pipeline, std::mutex& mu, std::vector<SegmentPlan>& plans) {
  while (std::optional<SegmentPlan> plan = nextSegment(pipeline)) {
    {
      std::lock_guard lock(mu);
      plans.push_back(*plan);
    }
    int64_t chunks = 0;
    // count is only an upper bound: the segment may have been split, or the input may end inside
    // it, and then the nullopt frame below ends the loop early.
    for (int64_t i = plan->first; i < plan->first + plan->count; ++i) {
      auto frame = takeFrame(pipeline, plan->first, i);
      // With four encoders, three requests may wait already when the fourth asks for an unread
      // frame; that request fails at once instead of waiting, so it is repeated after a pause.
      while (!frame.ok() && frame.error().Is(ErrAskAgain())) {  // as the page does
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        frame = takeFrame(pipeline, plan->first, i);
      }
      ASSERT_TRUE(frame.ok());
      if (!*frame) break;
      // Until this call no other segment is handed out, so the other encoders stay idle while the
      // first frame is on its way.
      if (chunks == 0 && plan->width == 0) {
        ASSERT_FALSE(pipeline.DecideSize(plan->first, {8, 6}));
      }
      // The chunk carries the frame's own bytes, so the output can be compared with the input
      // frame by frame.
      ASSERT_FALSE(pipeline.AddChunk(plan->first, {chunks == 0, **frame, i}));
      ++chunks;
    }
    // The count has to equal the chunks that arrived, or the pipeline refuses to end the segment.
    ASSERT_FALSE(pipeline.EndSegment(plan->first, chunks));
  }
}

TEST(SegmentPipelineTest, EveryFrameComesOutInOrderWithKeysAtSegmentStarts) {
  struct Case {
    int encoders;
    int64_t segmentFrames;
    int frames;
  };
  // One encoder with 12 frames in fives gets segments at 0, 5 and 10, the last with two frames; 50
  // frames exceed the read-ahead of 4 * 3 = 12, so AddFrame has to wait for the encoders; 30
  // frames just fit in 3 * 10; and with no frames both sides must still end.
  for (Case c : {Case{1, 5, 12}, Case{4, 3, 50}, Case{3, 10, 30}, Case{2, 4, 0}}) {
    SCOPED_TRACE(testing::Message() << c.encoders << " " << c.segmentFrames << " " << c.frames);
    SegmentPipeline pipeline(c.encoders, c.segmentFrames, 1, kNoByteLimit);
    std::vector<EncodedChunk> out;
    std::mutex mu;
    std::vector<SegmentPlan> plans;
    // The output has to run beside the encoders: before the input's end a segment keeps its place
    // until it is written. With one encoder, segment 5 is not handed out while segment 0 is
    // unwritten, and AddFrame would then wait on a full read-ahead.
    std::thread writer([&] {
      EXPECT_FALSE(pipeline.WriteInOrder([&](const EncodedChunk& chunk) {
        out.push_back(chunk);
        return Error();
      }));
    });
    std::vector<std::thread> encoders;
    for (int e = 0; e < c.encoders; ++e) {
      encoders.emplace_back([&] { encodeAll(pipeline, mu, plans); });
    }
    for (int i = 0; i < c.frames; ++i) ASSERT_TRUE(pipeline.AddFrame(std::to_string(i)));
    pipeline.EndInput();
    // After these joins no thread touches out or plans any more, so they are read below without
    // the lock.
    writer.join();
    for (std::thread& encoder : encoders) encoder.join();
    ASSERT_EQ(out.size(), size_t(c.frames));
    std::set<int64_t> firsts;
    for (const SegmentPlan& plan : plans) {
      EXPECT_LE(plan.count, c.segmentFrames);
      EXPECT_EQ(plan.width == 0, plan.first == 0) << "only the first segment decides the size";
      firsts.insert(plan.first);
    }
    for (int i = 0; i < c.frames; ++i) {
      EXPECT_EQ(out[i].bytes, std::to_string(i));
      // Splits are handed out as plans too, so firsts also holds the starts of split-off rests,
      // and a key anywhere else is an error.
      EXPECT_EQ(out[i].key, firsts.contains(i)) << i;
    }
    if (c.frames > 0) {
      EXPECT_EQ(pipeline.VideoSize().width, 8);
    }
  }
}

// Encodes the frames of plan's segment as one chunk each, up to its end (which a split may have
// brought forward), and ends it.
void finish(SegmentPipeline& pipeline, const SegmentPlan& plan) {
  // Ends as one past the last frame encoded, so i - first is the number of chunks. For the plan
  // 30..39 whose rest was split off at 35, frame 35 gives nullopt and the segment ends with 5
  // chunks. None of the segment's frames may have been taken before, since a frame is given once.
  int64_t i = plan.first;
  for (; i < plan.first + plan.count; ++i) {
    Result<std::optional<std::string>> frame = takeFrame(pipeline, plan.first, i);
    ASSERT_TRUE(frame.ok());
    if (!*frame) break;
    ASSERT_FALSE(pipeline.AddChunk(plan.first, {i == plan.first, **frame, i}));
  }
  ASSERT_FALSE(pipeline.EndSegment(plan.first, i - plan.first));
}

// Once the size is decided, only as many encoders as it suits encode at once, also when the
// input has ended and the rests of segments are split off; the others wait, and get the end.
TEST(SegmentPipelineTest, TheVideosSizeCanLimitTheEncodersAtOnce) {
  FrameSize asked;
  // The read-ahead is 4 * 10 = 40 frames, so all the frames below fit before any is taken. The 2
  // returned here replaces the 4 as soon as the size is decided.
  SegmentPipeline pipeline(4, 10, 1, kNoByteLimit, [&asked](FrameSize size) {
    asked = size;
    return 2;
  });
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(pipeline.AddFrame("f"));
  pipeline.EndInput();
  std::optional<SegmentPlan> first = nextSegment(pipeline);
  ASSERT_TRUE(first);
  // The function given to the constructor runs within this call, so asked can be read right after
  // it.
  ASSERT_FALSE(pipeline.DecideSize(0, {1920, 1080}));
  EXPECT_EQ(asked.width, 1920);
  EXPECT_EQ(asked.height, 1080);
  std::optional<SegmentPlan> second = nextSegment(pipeline);
  ASSERT_TRUE(second);
  Answer<std::optional<SegmentPlan>> third, fourth;
  pipeline.NextSegment(third.Callback());
  pipeline.NextSegment(fourth.Callback());
  EXPECT_FALSE(third.Given());  // two segments are being encoded
  // Nothing writes the output in this test, so segment 0 stays unwritten; as the input has ended,
  // only the number of segments still being encoded holds a request back, and ending this one lets
  // the third go.
  finish(pipeline, *first);
  ASSERT_TRUE(third.Given());
  EXPECT_FALSE(fourth.Given());
  const std::optional<SegmentPlan> next = third.Get();
  ASSERT_TRUE(next);
  finish(pipeline, *second);
  ASSERT_TRUE(fourth.Given());
  std::vector<SegmentPlan> open = {*next, *fourth.Get()};
  // Up to the end, each segment handed out waits for one of the two to end.
  for (int round = 0; round < 100 && !open.empty(); ++round) {
    Answer<std::optional<SegmentPlan>> more;
    pipeline.NextSegment(more.Callback());
    const bool early = more.Given();  // only the end comes while two encode
    finish(pipeline, open.front());
    open.erase(open.begin());
    ASSERT_TRUE(more.Given());
    std::optional<SegmentPlan> plan = more.Get();
    EXPECT_FALSE(early && plan);
    if (plan) open.push_back(*plan);
  }
  EXPECT_TRUE(open.empty());
}

TEST(SegmentPipelineTest, NoMoreSegmentsThanEncodersAreUnwritten) {
  SegmentPipeline pipeline(2, 1, 1, kNoByteLimit);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pipeline.AddFrame("f"));
  ASSERT_EQ(nextSegment(pipeline)->first, 0);
  ASSERT_FALSE(pipeline.DecideSize(0, {1, 1}));
  ASSERT_EQ(nextSegment(pipeline)->first, 1);
  ASSERT_TRUE(takeFrame(pipeline, 0, 0).ok());  // room in the read-ahead of two frames
  Answer<std::optional<SegmentPlan>> third;
  pipeline.NextSegment(third.Callback());
  // Frame 2 makes a third segment possible, but 0 and 1 still fill the two places, which only
  // WriteInOrder frees.
  ASSERT_TRUE(pipeline.AddFrame("f"));
  EXPECT_FALSE(third.Given());  // segments 0 and 1 are not written yet
  pipeline.Abort();
  ASSERT_TRUE(third.Given());
  EXPECT_FALSE(third.Get());
}

TEST(SegmentPipelineTest, TheFirstFrameThatDecodesDecidesTheSize) {
  SegmentPipeline pipeline(3, 2, 1, kNoByteLimit);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pipeline.AddFrame("f"));
  std::optional<SegmentPlan> first = nextSegment(pipeline);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 0);
  Answer<std::optional<SegmentPlan>> asked;
  pipeline.NextSegment(asked.Callback());
  EXPECT_FALSE(asked.Given()) << "handed out while segment 0 decides the size";
  // Ending the deciding segment without a size passes the decision on: the waiting request gets
  // segment 2 within this call, again with a size of 0 x 0.
  ASSERT_FALSE(pipeline.EndSegment(0, 0));  // none of its frames decoded
  ASSERT_TRUE(asked.Given());
  std::optional<SegmentPlan> second = asked.Get();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, 2);
  EXPECT_EQ(second->width, 0) << "the segment at frame 2 decides now";
  EXPECT_TRUE(pipeline.DecideSize(0, {4, 3})) << "not deciding";
  // A refused size leaves segment 2 deciding, so the valid report that follows still counts.
  EXPECT_TRUE(pipeline.DecideSize(2, {0, 3})) << "no size";
  ASSERT_FALSE(pipeline.DecideSize(2, {4, 3}));
  std::optional<SegmentPlan> third = nextSegment(pipeline);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->width, 4);
  EXPECT_EQ(third->height, 3);
  EXPECT_TRUE(pipeline.DecideSize(4, {4, 3})) << "decided already";
  EXPECT_EQ(pipeline.VideoSize().width, 4);
}

TEST(SegmentPipelineTest, OnceEveryFrameIsHandedOutTheLargestRestIsSplit) {
  // Five encoders: the two segments and the three splits below are encoded at once.
  SegmentPipeline pipeline(5, 16, 1, kNoByteLimit);
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(pipeline.AddFrame("f"));
  pipeline.EndInput();
  std::optional<SegmentPlan> a = nextSegment(pipeline);
  ASSERT_TRUE(a);
  ASSERT_FALSE(pipeline.DecideSize(0, {1, 1}));
  // Leaves 15 frames of segment 0 to share out, not 16.
  ASSERT_TRUE(takeFrame(pipeline, 0, 0).value());
  std::optional<SegmentPlan> b = nextSegment(pipeline);
  ASSERT_TRUE(b);
  // The plan counts 16 frames although only 9 were read, 16 to 24; a split after the input's end
  // stops at the last frame read, which is why the one at 20 has 5 frames and not 12.
  EXPECT_EQ(b->first, 16);
  std::vector<std::pair<int64_t, int64_t>> splits;
  // Each cut is at taken + rest / 2, so an odd rest gives the new segment the larger half: 15
  // frames from 1 on are cut at 1 + 7 = 8.
  for (int s = 0; s < 3; ++s) {
    std::optional<SegmentPlan> plan = nextSegment(pipeline);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->width, 1);
    splits.emplace_back(plan->first, plan->count);
  }
  // Frames left: 1-15 of the first (15) and 16-24 of the second (9): 8-15 go to a new segment;
  // then the second's 20-24 (9 against 8); then 12-15 of the new one (8 against 7, 5, 4).
  EXPECT_EQ(splits, (std::vector<std::pair<int64_t, int64_t>>{{8, 8}, {20, 5}, {12, 4}}));
  // Frames need not be taken in order: frame 7 is given while 1 to 6 are still there. It is the
  // last one before the cut, and 8 is the first one past it.
  EXPECT_TRUE(takeFrame(pipeline, 0, 7).value());
  EXPECT_FALSE(takeFrame(pipeline, 0, 8).value()) << "split off";
  EXPECT_TRUE(takeFrame(pipeline, 8, 11).value());
  EXPECT_FALSE(takeFrame(pipeline, 8, 12).value()) << "split off";
  EXPECT_TRUE(takeFrame(pipeline, 12, 12).value());
}

TEST(CutSegmentsTest, EveryEncoderGetsASegmentOfAtLeastTheShortestWithinTheLongest) {
  struct Case {
    int64_t frames;
    int encoders;
    std::vector<int64_t> lengths;
  };
  // At 30 frames per second: at most 4 s (120 frames), at least 1 s (30) when that can be had.
  const Case cases[] = {
      {0, 4, {}},
      {1, 4, {1}},
      {29, 4, {29}},           // shorter than the shortest: one
      {60, 4, {30, 30}},       // 4K's 60 frames: two of 1 s, not four of 0.5 s
      {100, 4, {34, 33, 33}},  // three of at least 1 s
      {120, 4, {30, 30, 30, 30}},
      {300, 1, {100, 100, 100}},   // one encoder: the longest's cut, evened out
      {300, 4, {75, 75, 75, 75}},  // not 120, 120, 60: the fourth encoder has work
      {300, 8, {38, 38, 38, 38, 37, 37, 37, 37}},
      {300, 15, {30, 30, 30, 30, 30, 30, 30, 30, 30, 30}},
      {1000, 4, {112, 111, 111, 111, 111, 111, 111, 111, 111}},
  };
  // The count is the larger of ceil(frames / 120) and min(encoders, frames / 30), and at least 1.
  // For 1000 frames and 4 encoders that is max(9, 4) = 9, and 1000 = 9 * 111 + 1 gives the first
  // segment the extra frame; for 300 and 8 it is max(3, 8) = 8, with four segments of 38 and four
  // of 37.
  for (const Case& c : cases) {
    EXPECT_EQ(CutSegments(c.frames, c.encoders, 120, 30), c.lengths)
        << c.frames << " frames, " << c.encoders << " encoders";
  }
}

TEST(SegmentPipelineTest, ACountedInputIsCutForTheEncodersAndSplitBeforeItsEnd) {
  SegmentPipeline pipeline(2, 16, 4, kNoByteLimit);
  // Two segments are the fewest that keep to 16 frames, and two encoders can each have at least 4,
  // so the lengths are 10 and 10.
  pipeline.CutFor(20);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(pipeline.AddFrame("f"));
  std::optional<SegmentPlan> a = nextSegment(pipeline);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->count, 10) << "20 frames in two, not 16 and 4";
  ASSERT_FALSE(pipeline.DecideSize(0, {1, 1}));
  std::optional<SegmentPlan> b = nextSegment(pipeline);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->first, 10);
  EXPECT_EQ(b->count, 10);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(takeFrame(pipeline, 0, i).value());
  // The chunk's frame is left at its default, 0, which is valid here because segment 0 starts
  // there. One chunk for ten frames is enough: the pipeline compares numbers of chunks, not of
  // frames.
  ASSERT_FALSE(pipeline.AddChunk(0, {true, "x"}));
  ASSERT_FALSE(pipeline.EndSegment(0, 1));
  // The input has not ended and frames 12-19 are still to come: the idle encoder gets half of
  // the second segment's rest all the same.
  std::optional<SegmentPlan> split = nextSegment(pipeline);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, 15);
  EXPECT_EQ(split->count, 5);
  Answer<Result<std::optional<std::string>>> unread;
  pipeline.TakeFrame(15, 15, unread.Callback());
  EXPECT_FALSE(unread.Given()) << "frame 15 not read yet";
  // The fourth of these calls adds frame 15 and answers the waiting request before it returns.
  for (int i = 12; i < 20; ++i) ASSERT_TRUE(pipeline.AddFrame("f"));
  ASSERT_TRUE(unread.Given());
  EXPECT_TRUE(unread.Get().value());
  EXPECT_FALSE(takeFrame(pipeline, 10, 15).value()) << "split off";
}

TEST(SegmentPipelineTest, AnInputKnownToHoldAtMostSoManyFramesIsSplitBeforeTheyAreRead) {
  SegmentPipeline pipeline(2, 16, 4, kNoByteLimit);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pipeline.AddFrame("f"));
  std::optional<SegmentPlan> a = nextSegment(pipeline);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->count, 16);
  ASSERT_FALSE(pipeline.DecideSize(0, {1, 1}));
  ASSERT_TRUE(takeFrame(pipeline, 0, 0).value());
  Answer<std::optional<SegmentPlan>> idle;
  pipeline.NextSegment(idle.Callback());
  EXPECT_FALSE(idle.Given()) << "the input may go on";
  // Segment 0 was handed out as 0..15, which covers all 12 frames, so the waiting request is
  // answered within this call: 12 - 1 = 11 frames are left and the cut is at 1 + 11 / 2 = 6.
  pipeline.HoldsAtMost(12);
  ASSERT_TRUE(idle.Given()) << "frames 1-11 left, 6-11 not read yet";
  std::optional<SegmentPlan> split = idle.Get();
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, 6);
  for (int i = 6; i < 12; ++i) ASSERT_TRUE(pipeline.AddFrame("f"));
  pipeline.EndInput();
  EXPECT_TRUE(takeFrame(pipeline, 6, 11).value());
  // The split keeps the old end, 16, as the input was still going on; so it is the number of
  // frames read, 12, that ends the segment here.
  EXPECT_FALSE(takeFrame(pipeline, 6, 12).value()) << "the input's end";
  EXPECT_FALSE(takeFrame(pipeline, 0, 6).value()) << "split off";
}

TEST(SegmentPipelineTest, ARestTooShortForTwoKeyFramesIsNotSplit) {
  // The smallest half is 32 / 16 = 2 frames, so a rest needs at least 4 to be split, and the 3
  // below are too few.
  SegmentPipeline pipeline(2, 32, 1, kNoByteLimit);  // halves of at least 2 frames
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pipeline.AddFrame("f"));
  pipeline.EndInput();
  ASSERT_TRUE(nextSegment(pipeline));
  // Needed before the next request: while a segment is deciding the size no end is given out
  // either, and nextSegment would block.
  ASSERT_FALSE(pipeline.DecideSize(0, {1, 1}));
  EXPECT_FALSE(nextSegment(pipeline));
}

TEST(SegmentPipelineTest, ReadAheadIsBoundedInBytesButTakesAnyOneFrame) {
  SegmentPipeline pipeline(4, 10, 1, 10);
  ASSERT_TRUE(pipeline.AddFrame(std::string(40, 'x')));  // larger than the bound, but alone
  // Handing out a segment takes no frame, so the 40 bytes still fill the read-ahead.
  ASSERT_TRUE(nextSegment(pipeline));
  std::atomic<int> added = 0;
  std::thread reader([&] {
    for (int i = 0; i < 3; ++i) added += pipeline.AddFrame("abcd");
  });
  // Time for the reader to get a frame in, if the bound did not hold it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(added, 0);
  ASSERT_TRUE(takeFrame(pipeline, 0, 0).value());
  // Waits up to 5 s for the two frames that now fit; the pause after the loop then gives a third
  // one the chance to slip in wrongly.
  for (int wait = 0; wait < 500 && added < 2; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(added, 2) << "8 bytes held; a third frame would make 12";
  // Frees 4 of the 8 bytes, so the last frame fits and the reader can be joined.
  ASSERT_TRUE(takeFrame(pipeline, 0, 1).value());
  reader.join();
  EXPECT_EQ(added, 3);
}

TEST(SegmentPipelineTest, BadChunksAndEndsAreRefused) {
  SegmentPipeline pipeline(1, 2, 1, kNoByteLimit);
  ASSERT_TRUE(pipeline.AddFrame("f"));
  ASSERT_TRUE(pipeline.AddFrame("g"));
  EXPECT_TRUE(pipeline.AddChunk(0, {true, "x"})) << "segment not handed out";
  ASSERT_TRUE(nextSegment(pipeline));
  EXPECT_TRUE(pipeline.AddChunk(0, {true, "x", 0})) << "frame 0 not taken yet";
  EXPECT_TRUE(takeFrame(pipeline, 0, 0).value().has_value());
  // A taken frame is gone from memory, so asking again is an error and not the nullopt that marks
  // a segment's end.
  EXPECT_FALSE(takeFrame(pipeline, 0, 0).ok()) << "taken twice";
  EXPECT_FALSE(takeFrame(pipeline, 2, 0).ok()) << "no such segment";
  // A refused chunk changes nothing: the segment still has no chunk, so the next one accepted must
  // again be a key.
  EXPECT_TRUE(pipeline.AddChunk(0, {false, "x", 0})) << "no key first";
  EXPECT_FALSE(pipeline.AddChunk(0, {true, "x", 0}));
  EXPECT_TRUE(pipeline.AddChunk(0, {false, "x", 0})) << "frame 0 again";
  EXPECT_TRUE(pipeline.AddChunk(0, {false, "x", 1})) << "frame 1 not taken";
  EXPECT_TRUE(pipeline.AddChunk(0, {false, "x", INT64_MAX})) << "far past the segment";
  // The refusal leaves the segment open, so the right count can still end it.
  EXPECT_TRUE(pipeline.EndSegment(0, 2)) << "a chunk missing";
  EXPECT_FALSE(pipeline.EndSegment(0, 1));
  EXPECT_TRUE(pipeline.AddChunk(0, {true, "x"})) << "ended";
}

TEST(SegmentPipelineTest, AFailedWriteAbortsEveryWait) {
  SegmentPipeline pipeline(1, 1, 1, kNoByteLimit);
  ASSERT_TRUE(pipeline.AddFrame("f"));
  ASSERT_TRUE(nextSegment(pipeline));
  ASSERT_TRUE(takeFrame(pipeline, 0, 0).value());
  ASSERT_FALSE(pipeline.AddChunk(0, {true, "x"}));
  // The chunk is there already, so write is called at once on this thread, although segment 0 has
  // not ended. Its failure aborts the pipeline, and the calls below return instead of waiting.
  Error err = pipeline.WriteInOrder([](const EncodedChunk&) { return Error::New("disk full"); });
  EXPECT_TRUE(err);
  EXPECT_FALSE(pipeline.AddFrame("f"));
  EXPECT_FALSE(nextSegment(pipeline));
  EXPECT_FALSE(takeFrame(pipeline, 0, 1).ok());
}

TEST(SegmentPipelineTest, WaitsEndOnTheThreadThatLetsThemEndInTheOrderOfTheCalls) {
  SegmentPipeline pipeline(2, 2, 1, kNoByteLimit);
  Answer<std::optional<SegmentPlan>> first, second;
  pipeline.NextSegment(first.Callback());
  pipeline.NextSegment(second.Callback());
  EXPECT_FALSE(first.Given()) << "no frame read yet";
  // One frame is enough to hand out a segment of two: only its first frame must have been read.
  ASSERT_TRUE(pipeline.AddFrame("a"));
  ASSERT_TRUE(first.Given()) << "answered within AddFrame";
  EXPECT_FALSE(second.Given()) << "segment 0 decides the size";
  ASSERT_FALSE(pipeline.DecideSize(0, {1, 1}));
  EXPECT_FALSE(second.Given()) << "frame 2 not read yet";
  Answer<Result<std::optional<std::string>>> frame1;
  pipeline.TakeFrame(0, 1, frame1.Callback());
  EXPECT_FALSE(frame1.Given());
  ASSERT_TRUE(pipeline.AddFrame("b"));
  ASSERT_TRUE(frame1.Given());
  EXPECT_EQ(frame1.Get().value(), "b");
  // Frame 2 is the first of the next segment, and segment 0 fills only one of the two places, so
  // the second request is answered here.
  ASSERT_TRUE(pipeline.AddFrame("c"));
  ASSERT_TRUE(second.Given());
  EXPECT_EQ(first.Get()->first, 0);
  EXPECT_EQ(second.Get()->first, 2);
}

// Each waiting request holds a connection of the browser's: one more that would wait is told at
// once to ask again, while a frame that is there is given as ever, and once a wait ends another
// may wait.
TEST(SegmentPipelineTest, AtMostSoManyRequestsWaitAndOneMoreAsksAgain) {
  SegmentPipeline pipeline(1, 10, 1, kNoByteLimit);
  ASSERT_TRUE(pipeline.AddFrame("a"));
  ASSERT_TRUE(nextSegment(pipeline));
  ASSERT_FALSE(pipeline.DecideSize(0, {1, 1}));
  std::vector<Answer<Result<std::optional<std::string>>>> waiting(kMostWaitingRequests);
  for (size_t i = 0; i < waiting.size(); ++i) {
    pipeline.TakeFrame(0, static_cast<int64_t>(i) + 1, waiting[i].Callback());
  }
  // Frames 1 to 3 are waited for, which reaches the limit of three, so frame 4 is the first that
  // is turned away. takeFrame can be used for it because the refusal comes at once.
  const int64_t next = static_cast<int64_t>(kMostWaitingRequests) + 1;
  Result<std::optional<std::string>> more = takeFrame(pipeline, 0, next);
  ASSERT_FALSE(more.ok());
  EXPECT_TRUE(more.error().Is(ErrAskAgain()));
  EXPECT_EQ(takeFrame(pipeline, 0, 0).value(), "a") << "a frame that is there";
  for (const auto& wait : waiting) EXPECT_FALSE(wait.Given());
  // Adding frame 1 ends the first wait and leaves two, so the request for frame 4 may now wait as
  // the third.
  ASSERT_TRUE(pipeline.AddFrame("b"));
  ASSERT_TRUE(waiting[0].Given());
  EXPECT_EQ(waiting[0].Get().value(), "b");
  Answer<Result<std::optional<std::string>>> again;
  pipeline.TakeFrame(0, next, again.Callback());
  EXPECT_FALSE(again.Given()) << "room for one more wait";
  pipeline.Abort();
  EXPECT_TRUE(again.Given());
}

TEST(SegmentPipelineTest, EncodersHaveWorkOnlyWhenTheyNeedNotWaitForTheInput) {
  SegmentPipeline pipeline(1, 3, 1, kNoByteLimit);
  EXPECT_FALSE(pipeline.EncodersHaveWork()) << "nothing read";
  ASSERT_TRUE(pipeline.AddFrame("a"));
  EXPECT_TRUE(pipeline.EncodersHaveWork()) << "a segment to ask for";
  ASSERT_TRUE(nextSegment(pipeline));
  EXPECT_TRUE(pipeline.EncodersHaveWork()) << "a frame to fetch";
  ASSERT_TRUE(takeFrame(pipeline, 0, 0).ok());
  // Without a decision the checks below would also be false for another reason: no further segment
  // is ready while one is deciding.
  ASSERT_FALSE(pipeline.DecideSize(0, {1, 1}));
  EXPECT_FALSE(pipeline.EncodersHaveWork()) << "frame 1 not read: the input pauses";
  Answer<Result<std::optional<std::string>>> waiting;
  pipeline.TakeFrame(0, 1, waiting.Callback());
  EXPECT_FALSE(pipeline.EncodersHaveWork()) << "a wait of the pipeline's is no work";
  ASSERT_TRUE(pipeline.AddFrame("b"));
  ASSERT_TRUE(waiting.Given());
  EXPECT_FALSE(pipeline.EncodersHaveWork()) << "frame 2 not read yet";
  ASSERT_TRUE(pipeline.AddFrame("c"));
  // Frames 0 to 2 are all taken and read, so nothing is left to fetch, but the encoder still owes
  // the chunks and the segment's end.
  ASSERT_TRUE(takeFrame(pipeline, 0, 2).ok());
  EXPECT_TRUE(pipeline.EncodersHaveWork()) << "every frame of segment 0 taken: to finish it";
  ASSERT_FALSE(pipeline.AddChunk(0, {true, "x"}));
  ASSERT_FALSE(pipeline.EndSegment(0, 1));
  EXPECT_FALSE(pipeline.EncodersHaveWork()) << "segment 0 ended, no frame of the next read";
  // With no segment being encoded and no frame left, a request would now be answered at once with
  // nullopt, and that counts as work.
  pipeline.EndInput();
  EXPECT_TRUE(pipeline.EncodersHaveWork()) << "the end to ask for";
  pipeline.Abort();
  EXPECT_FALSE(pipeline.EncodersHaveWork());
}

}  // namespace
}  // namespace tavrel::encoder::webcodecs
