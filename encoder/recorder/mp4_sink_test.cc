/*
 * Runs encoded H.264 frames through an MP4Sink into a memory output. The parameterized test reads
 * the finished file back and compares the track and each sample with the input, once for each kind
 * of output, since the output's abilities decide the layout. The other test feeds the sink a wrong
 * codec, a stream that starts without a key frame and a change of parameter sets, and checks the
 * error texts. Both take their input from frames() and their stream description from header().
 */
#include "encoder/recorder/mp4_sink.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "encoder/h264/nal.h"
#include "encoder/media/internal/memory_output.h"
#include "encoder/mp4/reader.h"
#include "tests/support/encoded.h"
#include "tests/support/temp_dir_test.h"

namespace tavrel::encoder::recorder {
namespace {

using media::internal::MemoryOutput;

// With a key frame at least every 15 frames (-g 15 below), 40 frames hold three or more, so the
// sink also ends segments in mid-stream.
constexpr int kFrames = 40;
constexpr int kWidth = 96;
constexpr int kHeight = 64;

webm::WebMHeader header() {
  webm::WebMHeader h;
  h.codecId = std::string(kMatroskaH264);
  h.width = kWidth;
  h.height = kHeight;
  webm::WebMColour colour;
  colour.matrixCoefficients = 1;
  colour.range = 2;  // full
  colour.transferCharacteristics = 13;
  colour.primaries = 1;
  h.colour = colour;
  return h;
}

webm::WebMFrame frameOf(int64_t timeMs, bool key, std::string_view payload) {
  webm::WebMFrame frame;
  frame.timeMs = timeMs;
  frame.key = key;
  frame.payload = payload;
  return frame;
}

// The units of an Annex B frame after 4-byte sizes, without parameter sets and delimiters.
std::string sampleOf(std::string_view frame) {
  std::string sample;
  for (std::string_view nal : h264::SplitAnnexB(frame)) {
    const int type = h264::NalType(nal);
    if (type != h264::kNalSps && type != h264::kNalPps && type != h264::kNalAud) {
      // The 4 is written out rather than taken from the stream's config, so the comparison also
      // pins the size of the length prefix.
      h264::AppendLengthPrefixed(sample, nal, 4);
    }
  }
  return sample;
}

// What an output can do and the layout expected for it. The name becomes the suffix of the test's
// name, so it may hold only letters, digits and underscores.
struct OutputCase {
  std::string name;
  bool seekable;
  bool readable;
  mp4::Layout layout;
};

// GoogleTest calls this to show the parameter in its messages, in place of a dump of the struct's
// bytes.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class MP4SinkTest : public testsupport::TempDirTest {
 protected:
  // x264's frames, the parameter sets in front of every key frame, as the recorder gives them.
  std::vector<testsupport::EncodedFrame> frames(const std::string& options,
                                                const std::string& name) {
    const std::string path = Path(name + ".h264");
    // Without B-frames (-bf 0) the frames are stored in the order they are shown, which the sink
    // needs, as it gives each sample a single frame number. dump_extra repeats the parameter sets
    // at every key frame; Write fails on a key frame without them. A failed encode is only
    // recorded here, so the callers check the number of frames before they index.
    EXPECT_TRUE(testsupport::EncodeTestPattern(
        path, "-c:v libx264 -bf 0 -g 15 -bsf:v dump_extra=freq=keyframe " + options, kFrames,
        kWidth, kHeight));
    return testsupport::ReadFrames(path);
  }
};

class MP4SinkOutputTest : public MP4SinkTest, public testing::WithParamInterface<OutputCase> {};

TEST_P(MP4SinkOutputTest, WritesEveryFrameAtTheRateInTheOutputsLayout) {
  const std::vector<testsupport::EncodedFrame> in = frames("-profile:v main", "in");
  ASSERT_EQ(in.size(), static_cast<size_t>(kFrames));
  MemoryOutput output(GetParam().seekable, GetParam().readable);
  MP4Sink sink({25, 1}, output);
  ASSERT_FALSE(sink.Start(header()));
  for (int i = 0; i < kFrames; ++i) {
    // The time and the number agree, as a frame lasts 40 ms at 25 fps, but the sink places the
    // sample by the number alone.
    ASSERT_FALSE(sink.Write(frameOf(40 * i, in[i].key, in[i].data), i));
  }
  ASSERT_FALSE(sink.Finish(kFrames));

  mp4::BytesSource source(output.bytes());
  platform::Result<mp4::MP4Track> track = mp4::ReadMP4(source);
  ASSERT_TRUE(track.ok()) << track.error().Text();
  EXPECT_EQ(track->fragmented, GetParam().layout == mp4::Layout::kFragmented);
  EXPECT_EQ(track->width, static_cast<uint32_t>(kWidth));
  // The record has to be the one built from the first key frame, the frame that starts the writer.
  EXPECT_EQ(
      track->avcConfig,
      h264::AVCConfigRecord(h264::AVCConfigOf(h264::SplitAnnexB(in[0].data)).value()).value());
  EXPECT_FALSE(track->inBandParameterSets);
  EXPECT_EQ(track->colour,
            (mp4::Colour{.primaries = 1, .transfer = 13, .matrix = 1, .fullRange = true}));
  // 25 frames a second: 12800 units a second, 512 a frame.
  EXPECT_EQ(track->timescale, 12800u);
  ASSERT_EQ(track->samples.size(), static_cast<size_t>(kFrames));
  std::string payload;
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    const mp4::MP4Sample& s = track->samples[i];
    // The last frame, 39, starts at 39 * 512 = 19968 units, which is 1.56 s at 12800 units a
    // second.
    EXPECT_EQ(s.decodeTime, 512u * i);
    EXPECT_EQ(s.key, in[i].key);
    ASSERT_FALSE(mp4::ReadSample(source, s, payload));
    EXPECT_EQ(payload, sampleOf(in[i].data));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, MP4SinkOutputTest,
    testing::Values(OutputCase{"ReadableFile", true, true, mp4::Layout::kFastStart},
                    OutputCase{"WriteOnlyFile", true, false, mp4::Layout::kMovieAtEnd},
                    OutputCase{"Pipe", false, false, mp4::Layout::kFragmented}),
    [](const auto& info) { return info.param.name; });

TEST_F(MP4SinkTest, RefusesWhatWouldNotPlay) {
  const std::vector<testsupport::EncodedFrame> in = frames("-profile:v main", "main");
  const std::vector<testsupport::EncodedFrame> other = frames("-profile:v baseline", "baseline");
  ASSERT_EQ(in.size(), static_cast<size_t>(kFrames));
  ASSERT_EQ(other.size(), static_cast<size_t>(kFrames));
  // One output serves all three sinks: the first two fail before a writer exists, so only the
  // third writes to it.
  MemoryOutput output(false);
  {
    webm::WebMHeader vp9 = header();
    vp9.codecId = "V_VP9";
    MP4Sink sink({25, 1}, output);
    EXPECT_EQ(sink.Start(vp9).Text(), "the recording is \"V_VP9\", not H.264");
  }
  {
    MP4Sink sink({25, 1}, output);
    ASSERT_FALSE(sink.Start(header()));
    // The frame is refused for its key flag, before its units are looked at.
    EXPECT_EQ(sink.Write(frameOf(0, false, in[1].data), 0).Text(),
              "the recording does not start with a key frame");
  }
  {
    MP4Sink sink({25, 1}, output);
    ASSERT_FALSE(sink.Start(header()));
    ASSERT_FALSE(sink.Write(frameOf(0, true, in[0].data), 0));
    // The baseline stream names another profile in its sequence parameter set, so its first key
    // frame cannot share the 'avcC' record made from the main profile's.
    const platform::Error err = sink.Write(frameOf(40, true, other[0].data), 1);
    EXPECT_EQ(err.Text().find("a key frame with other parameter sets than the first's"), 0u)
        << err.Text();
  }
}

}  // namespace
}  // namespace tavrel::encoder::recorder
