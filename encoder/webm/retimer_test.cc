/*
 * Runs a recorded stream through Retimer and RetimeChunks and compares what comes out with what
 * went in. The helpers load the recording, cut it into pieces and work out where clusters belong.
 * Most checks parse input and output with DumpWebM, so they look at the container as a reader
 * would see it and not at the Retimer's state. The remaining tests damage or shorten the stream,
 * or make the output fail, and look at the error and at what was still written.
 */
#include "encoder/webm/retimer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "encoder/media/internal/memory_output.h"
#include "encoder/webm/internal/webm_dump.h"

namespace tavrel::encoder::webm {
namespace {

using internal::DumpedFrame;
using internal::DumpedWebM;
using internal::DumpWebM;
using media::internal::MemoryOutput;

// 230 frames of 32x24 recorded by the browser's media recorder (key frames 0, 101 and 202).
std::string recording() {
  // A file that cannot be opened gives an empty string here, not an error.
  std::ifstream in(TESTDATA_DIR "/recording_32x24_230.webm", std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The stream cut into pieces: of one size, or (size 0) of random sizes up to 5000.
std::vector<std::string> cut(const std::string& bytes, size_t size) {
  // The fixed seed gives the same cuts on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<std::string> pieces;
  for (size_t at = 0; at < bytes.size();) {
    // The random size lies in 1 to 5000 and is never 0, which would keep the loop from ending.
    const size_t n = size != 0 ? size : 1 + random() % 5000;
    // substr stops at the end of the string: 10 bytes cut by 4 give pieces of 4, 4 and 2, and at
    // ends at 12.
    pieces.push_back(bytes.substr(at, n));
    at += n;
  }
  return pieces;
}

// Comparing hashes makes a mismatch print two numbers instead of two whole payloads.
size_t hash(const std::string& bytes) { return std::hash<std::string>()(bytes); }

// Where clusters must start: at each key frame and where a block's time would be more than
// 32767 ms after its cluster's.
std::vector<size_t> expectedClusterStarts(const std::vector<DumpedFrame>& frames) {
  // Worked out from the frame times alone, independently of the writer. A block stores its time
  // relative to the cluster as a signed 16-bit number, hence the limit. The test for an empty list
  // has to come before starts.back() is used.
  std::vector<size_t> starts;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].key || starts.empty() ||
        frames[i].timeMs - frames[starts.back()].timeMs > 32767) {
      starts.push_back(i);
    }
  }
  return starts;
}

std::vector<size_t> clusterStarts(const DumpedWebM& dump) {
  std::vector<size_t> starts;
  for (const auto& c : dump.clusters) starts.push_back(c.firstFrame);
  return starts;
}

void expectSameFramesRetimed(const DumpedWebM& in, const DumpedWebM& out, media::FrameRate rate) {
  // Stops this helper, though not the calling test, before the loop could index past the shorter
  // list.
  ASSERT_EQ(out.frames.size(), in.frames.size());
  for (size_t i = 0; i < in.frames.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    const DumpedFrame& f = out.frames[i];
    EXPECT_EQ(f.timeMs, rate.FrameTimeMs(static_cast<int64_t>(i)));
    EXPECT_EQ(f.key, in.frames[i].key);
    EXPECT_EQ(hash(f.payload), hash(in.frames[i].payload));
    ASSERT_EQ(f.additions.size(), in.frames[i].additions.size());
    for (size_t a = 0; a < f.additions.size(); ++a) {
      EXPECT_EQ(f.additions[a].first, in.frames[i].additions[a].first);
      EXPECT_EQ(hash(f.additions[a].second), hash(in.frames[i].additions[a].second));
    }
    // The reference is a time relative to this frame, so it is negative: -1000 at one frame per
    // second. Using i - 1 relies on frame 0 being a key frame, as it is in the recording.
    if (!f.key) {
      EXPECT_EQ(f.reference, out.frames[i - 1].timeMs - f.timeMs);
    }
  }
}

TEST(Retimer, WritesEveryFrameAtTheRateWithItsBytesClustersAndCues) {
  const std::string input = recording();
  const DumpedWebM in = DumpWebM(input);
  ASSERT_EQ(in.frames.size(), 230u);
  // At one frame per second a cluster reaches 32 frames past its first, as 33000 ms is over the
  // limit. Clusters then start at 0, 33, 66, 99, then 101, 134, 167, 200, then 202: three for the
  // key frames, plus three, three and none. At the faster rates each run between key frames fits
  // into one cluster.
  struct Rate {
    media::FrameRate rate;
    size_t clusters;  // with the key frames at 0, 101 and 202
  } rates[] = {{{30, 1}, 3}, {{24000, 1001}, 3}, {{1, 1}, 3 + 3 + 3 + 0}};
  for (const Rate& r : rates) {
    // Size 0 asks cut for random sizes, 1 puts a cut between any two bytes, and the last feeds the
    // stream whole.
    for (size_t pieceSize : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}, input.size()}) {
      for (bool seekable : {true, false}) {
        SCOPED_TRACE(testing::Message() << r.rate.num << "/" << r.rate.den << " pieces of "
                                        << pieceSize << (seekable ? " to a file" : " to a pipe"));
        MemoryOutput output(seekable);
        Retimer retimer(r.rate, output);
        for (const std::string& piece : cut(input, pieceSize)) ASSERT_FALSE(retimer.Feed(piece));
        ASSERT_FALSE(retimer.Finish());
        EXPECT_EQ(retimer.Frames(), 230);

        const DumpedWebM out = DumpWebM(output.bytes());
        EXPECT_EQ(out.parseStatus, 0);
        EXPECT_EQ(out.timecodeScale, 1'000'000u);
        EXPECT_EQ(out.tracks, 1u);
        EXPECT_EQ(out.codecId, in.codecId);
        EXPECT_EQ(out.width, in.width);
        EXPECT_EQ(out.alphaMode, in.alphaMode);
        EXPECT_EQ(out.defaultDurationNs, r.rate.PeriodNs());
        expectSameFramesRetimed(in, out, r.rate);
        EXPECT_EQ(clusterStarts(out), expectedClusterStarts(out.frames));
        EXPECT_EQ(out.clusters.size(), r.clusters);

        // Cues are expected just for clusters that begin with a key frame: at one frame per second
        // that is 3 of the 9.
        std::vector<std::pair<int64_t, uint64_t>> keyClusters;
        for (const auto& c : out.clusters) {
          if (out.frames[c.firstFrame].key) keyClusters.emplace_back(c.timeMs, c.position);
          // Sizes, duration, cues and seek entries are known only after the frames are written, so
          // they are expected only where the output can be seeked.
          EXPECT_EQ(c.sizeKnown, seekable);
        }
        EXPECT_EQ(out.segmentSizeKnown, seekable);
        if (seekable) {
          EXPECT_EQ(out.durationMs, r.rate.DurationMs(230));
          EXPECT_EQ(out.cues, keyClusters);
          EXPECT_EQ(out.seekEntries, 3u);
        } else {
          EXPECT_EQ(out.durationMs, std::nullopt);
          EXPECT_TRUE(out.cues.empty());
          EXPECT_EQ(out.seekEntries, 0u);
        }
      }
    }
  }
}

TEST(Retimer, EachFrameLeavesAsSoonAsItsLastByteHasComeIn) {
  const std::string input = recording();
  MemoryOutput output(false);
  Retimer retimer(media::FrameRate{30, 1}, output);
  size_t previous = 0;
  int64_t frames = 0;
  // With one byte per piece, a Feed can complete one frame at most, so the count moves in steps of
  // one.
  for (const std::string& piece : cut(input, 1)) {
    ASSERT_FALSE(retimer.Feed(piece));
    if (retimer.Frames() == frames) continue;
    // One more frame written: the output ends with it.
    ++frames;
    // Parses the unfinished output: a frame still held back somewhere would leave the dump one
    // short of Frames().
    EXPECT_EQ(DumpWebM(output.bytes()).frames.size(), static_cast<size_t>(frames));
    EXPECT_GT(output.bytes().size(), previous);
    previous = output.bytes().size();
  }
  EXPECT_EQ(frames, 230);
}

// The recording with an invalid id where its first BlockGroup starts (after the cluster's
// header of 12 bytes and its 3-byte time).
std::string damagedRecording() {
  std::string bytes = recording();
  // An EBML id marks its length by the first set bit of its first byte, so a zero byte there
  // cannot begin one. The fault lies ahead of the first block, so no frame is written.
  bytes[bytes.find("\x1F\x43\xB6\x75") + 15] = 0;
  return bytes;
}

TEST(Retimer, FailsOnUnreadableStreams) {
  const std::string input = recording();
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"not WebM", std::string(64, '\xFF')},
      {"cut inside a frame", input.substr(0, input.size() - 10)},
      {"damaged cluster", damagedRecording()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryOutput output(true);
    Retimer retimer(media::FrameRate{30, 1}, output);
    platform::Error err = retimer.Feed(c.bytes);
    // The shortened stream passes Feed, which takes the gap for a piece still to come; only Finish
    // can tell that it was cut.
    if (!err) err = retimer.Finish();
    ASSERT_TRUE(err);
    // rfind with position 0 matches only at the start, so this checks the prefix that the Retimer
    // puts before its errors.
    EXPECT_EQ(err.Text().rfind("retime WebM stream: ", 0), 0u) << err.Text();
    EXPECT_TRUE(retimer.Feed("more"));
  }
}

TEST(Retimer, AStreamCutShortKeepsAndCompletesTheFramesBeforeTheCut) {
  const std::string input = recording();
  const DumpedWebM in = DumpWebM(input);
  MemoryOutput output(true);
  Retimer retimer(media::FrameRate{30, 1}, output);
  // The missing 10 bytes belong to the last frame, which leaves 229 whole ones. Feed still
  // succeeds, and the failing Finish completes the output with a duration for those 229.
  ASSERT_FALSE(retimer.Feed(input.substr(0, input.size() - 10)));
  EXPECT_TRUE(retimer.Finish());
  const DumpedWebM out = DumpWebM(output.bytes());
  EXPECT_EQ(out.parseStatus, 0);
  EXPECT_EQ(out.frames.size(), 229u);
  EXPECT_EQ(out.durationMs, (media::FrameRate{30, 1}.DurationMs(229)));
}

// Without alpha, the recording's alpha stream (its block additions) is left out, and the track
// says it has none; everything else passes as it is.
TEST(Retimer, WithoutAlphaTheAdditionsAreLeftOut) {
  MemoryOutput output(true);
  Retimer retimer(media::FrameRate{30, 1}, output, std::nullopt, /*keepAlpha=*/false);
  for (const std::string& piece : cut(recording(), 1000)) ASSERT_FALSE(retimer.Feed(piece));
  ASSERT_FALSE(retimer.Finish());
  const DumpedWebM in = DumpWebM(recording());
  const DumpedWebM out = DumpWebM(output.bytes());
  // Without this check the test would also pass on a recording that had no additions to leave out.
  ASSERT_FALSE(in.frames.front().additions.empty()) << "the recording has an alpha stream";
  EXPECT_EQ(out.alphaMode, 0u);
  ASSERT_EQ(out.frames.size(), in.frames.size());
  for (size_t i = 0; i < out.frames.size(); ++i) {
    EXPECT_TRUE(out.frames[i].additions.empty()) << i;
    EXPECT_EQ(hash(out.frames[i].payload), hash(in.frames[i].payload)) << i;
  }
}

// With no track entry there is no header to write, so Finish leaves the sink unstarted and still
// reports success.
TEST(Retimer, NoBytesGiveNoBytes) {
  MemoryOutput output(true);
  Retimer retimer(media::FrameRate{30, 1}, output);
  EXPECT_FALSE(retimer.Finish());
  EXPECT_TRUE(output.bytes().empty());
}

// An output that fails from its first write on, or from a later one: the failure is the result,
// and the output that never started is not asked to finish.
TEST(Retimer, AFailedWriteFailsTheStreamWithTheOutputsError) {
  for (uint64_t failFrom : {0, 1, 5}) {
    SCOPED_TRACE(testing::Message() << "appends fail from " << failFrom);
    // Only the case 0 runs on an output that cannot be seeked; 1 and 5 run on a seekable one.
    MemoryOutput output(failFrom % 2 == 1);
    output.FailFrom(failFrom);
    Retimer retimer(media::FrameRate{30, 1}, output);
    platform::Error err;
    for (const std::string& piece : cut(recording(), 1000)) {
      // Assigns and tests in one step, leaving at the first failure; the assertion below thus
      // wants the error from Feed, not from Finish.
      if ((err = retimer.Feed(piece))) break;
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("output failed"), std::string::npos) << err.Text();
    // Finish may meet further failures while completing the output, but has to return the first
    // one unchanged.
    EXPECT_EQ(retimer.Finish().Text(), err.Text());
  }
}

TEST(RetimeChunks, ReadsEveryPieceAndClosesDone) {
  const std::string input = recording();
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "whole");
    // The queue is kept small so that a stage which stopped receiving at the fault would block the
    // sends below and hang the test.
    platform::Queue<std::string> chunks(1);
    platform::Signal done;
    MemoryOutput output(false);
    platform::Error err;
    // The task writes to locals by reference, so they are declared before it, and err is read only
    // after the join.
    std::jthread stage([&] { err = RetimeChunks(chunks, media::FrameRate{30, 1}, output, done); });
    // After a failure the rest is still taken: these sends never wait for ever.
    for (std::string& piece : cut(damaged ? damagedRecording() : input, 1000)) {
      chunks.Send(std::move(piece));
    }
    // Ends the stage's receive loop; without it the join would not return.
    chunks.Close();
    stage.join();
    EXPECT_TRUE(done.IsClosed());
    EXPECT_EQ(static_cast<bool>(err), damaged);
  }
}

}  // namespace
}  // namespace tavrel::encoder::webm
