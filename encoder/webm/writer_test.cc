/*
 * Runs a WebMWriter against an in-memory output and reads the bytes back with DumpWebM, so most
 * checks look at the stream itself. A MemoryOutput built with true stands for a seekable file, one
 * built with false for a pipe. A writer goes through Start, then Write in time order, then Finish.
 * Write and Finish return an error that tests true on failure, so EXPECT_FALSE on them means
 * success.
 */
#include "encoder/webm/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/media/internal/memory_output.h"
#include "encoder/webm/internal/webm_dump.h"

namespace tavrel::encoder::webm {
namespace {

using internal::DumpWebM;
using media::internal::MemoryOutput;

WebMHeader header() {
  WebMHeader h;
  h.muxingApp = "m";
  h.writingApp = "w";
  h.trackUid = 77;
  h.codecId = "V_VP9";
  h.width = 32;
  h.height = 24;
  h.alpha = true;
  h.colour.emplace().range = 2;
  h.defaultDurationNs = 40'000'000;
  return h;
}

struct Frame {
  int64_t timeMs;
  bool key;
};

// Writes frames whose payload is their index as text and whose alpha is "a" and the index.
std::string write(const std::vector<Frame>& frames, bool seekable, double durationMs) {
  MemoryOutput output(seekable);
  platform::Result<WebMWriter> writer = WebMWriter::Start(output, header());
  EXPECT_TRUE(writer.ok());
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string payload = std::to_string(i);
    const std::string alpha = "a" + payload;
    // WebM carries a block's alpha under addition id 1: frame 3 goes out as payload "3" with alpha
    // "a3".
    const WebMBlockAddition additions[] = {{1, alpha}};
    EXPECT_FALSE(writer->Write({frames[i].timeMs, frames[i].key, payload, additions}));
  }
  EXPECT_FALSE(writer->Finish(durationMs));
  return output.bytes();
}

TEST(WebMWriter, StartsClustersAtKeyFramesAndBeforeTheRelativeTimeOverflows) {
  // A block stores its time relative to its cluster in signed 16 bits, at most 32767. So 32767
  // still fits the cluster begun at 0, 32768 opens a second, and 70000 - 32768 = 37232 is too far
  // and opens a third. 70001 would fit there, but as a key frame it opens a fourth.
  const std::vector<Frame> frames = {{0, true},      {20000, false}, {32767, false},
                                     {32768, false}, {70000, false}, {70001, true}};
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "file" : "pipe");
    const internal::DumpedWebM out = DumpWebM(write(frames, seekable, 70041));
    EXPECT_EQ(out.parseStatus, 0);
    ASSERT_EQ(out.frames.size(), frames.size());
    std::vector<int64_t> clusterTimes;
    for (const auto& c : out.clusters) clusterTimes.push_back(c.timeMs);
    EXPECT_EQ(clusterTimes, (std::vector<int64_t>{0, 32768, 70000, 70001}));
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(out.frames[i].timeMs, frames[i].timeMs);
      EXPECT_EQ(out.frames[i].key, frames[i].key);
      EXPECT_EQ(out.frames[i].payload, std::to_string(i));
      ASSERT_EQ(out.frames[i].additions.size(), 1u);
      EXPECT_EQ(out.frames[i].additions[0].second, "a" + std::to_string(i));
      // The reference is the previous frame's time minus this one's, -20000 for the frame at
      // 20000. It may cross clusters: the frame at 32768 has -1 although its predecessor lies in
      // the cluster before.
      if (i > 0 && !frames[i].key) {
        EXPECT_EQ(out.frames[i].reference, frames[i - 1].timeMs - frames[i].timeMs);
      }
    }
    EXPECT_EQ(out.defaultDurationNs, 40'000'000u);
    EXPECT_EQ(out.alphaMode, 1u);
    if (seekable) {
      EXPECT_EQ(out.durationMs, 70041);
      // Only clusters that start with a key frame are cued.
      ASSERT_EQ(out.cues.size(), 2u);
      EXPECT_EQ(out.cues[0], std::make_pair(int64_t{0}, out.clusters[0].position));
      EXPECT_EQ(out.cues[1], std::make_pair(int64_t{70001}, out.clusters[3].position));
    } else {
      EXPECT_TRUE(out.cues.empty());
    }
  }
}

TEST(WebMWriter, AFileCutAnywhereHoldsEveryFrameWrittenBeforeTheCut) {
  MemoryOutput output(true);
  platform::Result<WebMWriter> writer = WebMWriter::Start(output, header());
  ASSERT_TRUE(writer.ok());
  std::vector<size_t> ends;  // the output's size after each frame
  // Times end at 249 * 40 = 9960 ms, within 16 bits, so only the key frames 0, 101 and 202 open
  // clusters.
  for (int i = 0; i < 250; ++i) {
    const std::string payload(100 + i, static_cast<char>(i));
    ASSERT_FALSE(writer->Write({i * 40, i % 101 == 0, payload, {}}));
    ends.push_back(output.bytes().size());
  }
  // Finish is not called, as in a recording that broke off. Each frame adds at least 100 payload
  // bytes, so steps of 97 cut at least once between any two neighbouring ends.
  for (size_t cut = ends.front(); cut <= ends.back(); cut += 97) {
    // Counts the ends at or below cut: a cut exactly at ends.front() gives 1.
    const size_t complete = std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin();
    SCOPED_TRACE(testing::Message() << "cut at " << cut);
    EXPECT_EQ(DumpWebM(output.bytes().substr(0, cut)).frames.size(), complete);
  }
}

TEST(WebMWriter, RefusesFramesOutOfOrderAndPassesOutputFailures) {
  MemoryOutput output(false);
  platform::Result<WebMWriter> writer = WebMWriter::Start(output, header());
  ASSERT_TRUE(writer.ok());
  EXPECT_TRUE(writer->Write({-1, true, "x", {}}));
  // The refused frame at -1 leaves the writer usable.
  EXPECT_FALSE(writer->Write({10, true, "x", {}}));
  const size_t size = output.bytes().size();
  EXPECT_TRUE(writer->Write({9, false, "x", {}}));
  EXPECT_EQ(output.bytes().size(), size);
  output.FailFrom(0);
  // 11 rightly follows 10, so this error can only come from the output.
  EXPECT_TRUE(writer->Write({11, false, "x", {}}));

  MemoryOutput failing(true);
  failing.FailFrom(0);
  EXPECT_FALSE(WebMWriter::Start(failing, header()).ok());
}

TEST(WebMWriter, AFirstFrameThatIsNotAKeyFrameNeverReadsAsOne) {
  for (bool key : {true, false}) {
    SCOPED_TRACE(key ? "key frame" : "other frame");
    MemoryOutput output(false);
    platform::Result<WebMWriter> writer = WebMWriter::Start(output, header());
    ASSERT_TRUE(writer.ok());
    ASSERT_FALSE(writer->Write({1000, key, "x", {}}));
    ASSERT_FALSE(writer->Write({1040, false, "y", {}}));
    const internal::DumpedWebM out = DumpWebM(output.bytes());
    ASSERT_EQ(out.frames.size(), 2u);
    EXPECT_EQ(out.frames[0].key, key);
    // A block group without a reference reads as a key frame, so a first frame that is not one
    // carries -1 although nothing precedes it.
    EXPECT_EQ(out.frames[0].reference, key ? std::nullopt : std::optional<int64_t>(-1));
    EXPECT_EQ(out.frames[1].reference, -40);
  }
}

TEST(WebMWriter, APipeGetsNothingAtTheEnd) {
  MemoryOutput output(false);
  platform::Result<WebMWriter> writer = WebMWriter::Start(output, header());
  ASSERT_TRUE(writer.ok());
  ASSERT_FALSE(writer->Write({0, true, "x", {}}));
  const std::string before = output.bytes();
  ASSERT_FALSE(writer->Finish(40));
  EXPECT_EQ(output.bytes(), before);
  EXPECT_EQ(writer->BytesWritten(), before.size());
}

}  // namespace
}  // namespace tavrel::encoder::webm
