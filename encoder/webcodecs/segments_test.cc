#include "encoder/webcodecs/segments.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavrel::encoder_webcodecs {
namespace {

using platform::Error;

// One encoder's work: every segment it gets, each frame's bytes sent back as one chunk, the
// first of each segment a key.
void encodeAll(SegmentPipeline& pipeline) {
  while (std::optional<SegmentPlan> plan = pipeline.NextSegment()) {
    int64_t chunks = 0;
    for (int64_t i = plan->first; i < plan->first + plan->count; ++i) {
      auto frame = pipeline.TakeFrame(i);
      ASSERT_TRUE(frame.ok());
      if (!*frame) break;
      ASSERT_FALSE(pipeline.AddChunk(plan->segment, {chunks == 0, **frame}));
      ++chunks;
    }
    ASSERT_FALSE(pipeline.EndSegment(plan->segment, chunks));
  }
}

TEST(SegmentPipelineTest, EveryFrameComesOutInOrderWithKeysAtSegmentStarts) {
  struct Case {
    int encoders;
    int64_t segmentFrames;
    int frames;
  };
  for (Case c : {Case{1, 5, 12}, Case{4, 3, 50}, Case{3, 10, 30}, Case{2, 4, 0}}) {
    SCOPED_TRACE(testing::Message() << c.encoders << " " << c.segmentFrames << " " << c.frames);
    SegmentPipeline pipeline(c.encoders, c.segmentFrames);
    std::vector<EncodedChunk> out;
    std::thread writer([&] {
      EXPECT_FALSE(pipeline.WriteInOrder([&](const EncodedChunk& chunk) {
        out.push_back(chunk);
        return Error();
      }));
    });
    std::vector<std::thread> encoders;
    for (int e = 0; e < c.encoders; ++e) encoders.emplace_back([&] { encodeAll(pipeline); });
    for (int i = 0; i < c.frames; ++i) ASSERT_TRUE(pipeline.AddFrame(std::to_string(i), 8, 6));
    pipeline.EndInput();
    writer.join();
    for (std::thread& encoder : encoders) encoder.join();
    ASSERT_EQ(out.size(), size_t(c.frames));
    for (int i = 0; i < c.frames; ++i) {
      EXPECT_EQ(out[i].bytes, std::to_string(i));
      EXPECT_EQ(out[i].key, i % c.segmentFrames == 0) << i;
    }
  }
}

TEST(SegmentPipelineTest, NoMoreSegmentsThanEncodersAreUnwritten) {
  SegmentPipeline pipeline(2, 1);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pipeline.AddFrame("f", 1, 1));
  ASSERT_EQ(pipeline.NextSegment()->segment, 0);
  ASSERT_EQ(pipeline.NextSegment()->segment, 1);
  ASSERT_TRUE(pipeline.TakeFrame(0).ok());  // room in the read-ahead of two frames
  std::atomic<bool> third = false;
  std::thread asker([&] { third = pipeline.NextSegment().has_value(); });
  ASSERT_TRUE(pipeline.AddFrame("f", 1, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(third);  // segments 0 and 1 are not written yet
  pipeline.Abort();
  asker.join();
  EXPECT_FALSE(third);
}

TEST(SegmentPipelineTest, BadChunksAndEndsAreRefused) {
  SegmentPipeline pipeline(1, 2);
  ASSERT_TRUE(pipeline.AddFrame("f", 1, 1));
  EXPECT_TRUE(pipeline.AddChunk(0, {true, "x"})) << "segment not handed out";
  ASSERT_TRUE(pipeline.NextSegment());
  EXPECT_TRUE(pipeline.AddChunk(0, {false, "x"})) << "no key first";
  EXPECT_FALSE(pipeline.AddChunk(0, {true, "x"}));
  EXPECT_TRUE(pipeline.EndSegment(0, 2)) << "a chunk missing";
  EXPECT_TRUE(pipeline.TakeFrame(0).value().has_value());
  EXPECT_FALSE(pipeline.TakeFrame(0).ok()) << "taken twice";
  EXPECT_FALSE(pipeline.EndSegment(0, 1));
  EXPECT_TRUE(pipeline.AddChunk(0, {true, "x"})) << "ended";
}

TEST(SegmentPipelineTest, AFailedWriteAbortsEveryWait) {
  SegmentPipeline pipeline(1, 1);
  ASSERT_TRUE(pipeline.AddFrame("f", 1, 1));
  ASSERT_TRUE(pipeline.NextSegment());
  ASSERT_FALSE(pipeline.AddChunk(0, {true, "x"}));
  Error err = pipeline.WriteInOrder([](const EncodedChunk&) { return Error::New("disk full"); });
  EXPECT_TRUE(err);
  EXPECT_FALSE(pipeline.AddFrame("f", 1, 1));
  EXPECT_FALSE(pipeline.NextSegment());
  EXPECT_FALSE(pipeline.TakeFrame(1).ok());
}

}  // namespace
}  // namespace tavrel::encoder_webcodecs
