/*
 * Runs real encoded streams through VideoFile and judges the files by probing and decoding them,
 * or by the text of the error. The fixture encodes short test patterns into a temporary directory,
 * reads their frames back and shapes them into chunks like the page's; write() then sends one or
 * more such segments through Start, Write and Finish into a memory output. The encoders named in
 * the options and the ffmpeg command must be available.
 */
#include "encoder/webcodecs/video_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/h264/nal.h"
#include "encoder/media/internal/memory_output.h"
#include "platform/text/format.h"
#include "tests/support/encoded.h"
#include "tests/support/media.h"
#include "tests/support/temp_dir_test.h"

namespace tavrel::encoder::webcodecs {
namespace {

using media::internal::MemoryOutput;
using ::testing::HasSubstr;

constexpr FrameSize kSize{96, 64};
// The same 15 frames a second that encode() asks for below.
constexpr media::FrameRate kRate{15, 1};

// A segment of encoded frames as the page sends them: the first with the decoder configuration.
std::vector<EncodedChunk> segmentOf(const std::vector<testsupport::EncodedFrame>& frames,
                                    std::string config) {
  std::vector<EncodedChunk> chunks;
  for (const auto& f : frames) chunks.push_back({.key = f.key, .bytes = f.data});
  // Only the first chunk gets a configuration, which is how VideoFile recognises the start of a
  // segment.
  if (!chunks.empty()) chunks[0].config = std::move(config);
  return chunks;
}

class VideoFileTest : public testsupport::TempDirTest {
 protected:
  std::vector<testsupport::EncodedFrame> encode(const std::string& name, const std::string& options,
                                                int frames, int width = kSize.width) {
    const std::string path = Path(name);
    // EXPECT and not ASSERT, here and in h264Segment, since gtest's ASSERT macros need a function
    // that returns void.
    EXPECT_TRUE(testsupport::EncodeTestPattern(path, options, frames, width, kSize.height, "15"));
    return testsupport::ReadFrames(path);
  }

  // H.264 frames as the page's 'avc' format gives them, in a segment with its avcC.
  std::vector<EncodedChunk> h264Segment(const std::string& name, const std::string& options) {
    std::vector<testsupport::EncodedFrame> frames =
        encode(name + ".h264", "-c:v libx264 -g 100 " + options, 6);
    EXPECT_FALSE(frames.empty());
    if (frames.empty()) return {};
    // The record is made from the parameter sets in the first frame, so it has to be built before
    // the loop below strips them.
    const std::string record =
        h264::AVCConfigRecord(h264::AVCConfigOf(h264::SplitAnnexB(frames[0].data)).value()).value();
    for (auto& f : frames) {
      std::string sample;
      for (std::string_view nal : h264::SplitAnnexB(f.data)) {
        const int type = h264::NalType(nal);
        // Parameter sets and access unit delimiters are dropped, so any parameter sets found in
        // the written samples were put there by VideoFile. The other NAL units swap their start
        // codes for 4-byte lengths: a unit of 5 bytes takes 9.
        if (type != h264::kNalSps && type != h264::kNalPps && type != h264::kNalAud) {
          h264::AppendLengthPrefixed(sample, nal, 4);
        }
      }
      f.data = sample;
    }
    return segmentOf(frames, record);
  }

  // Writes the segments into a file of codec on output; the error of the first failure.
  platform::Error write(media::Output& output, engine::Codec codec,
                        const std::vector<std::vector<EncodedChunk>>& segments) {
    // The first segment must hold at least one chunk. Start only reads it; the loop below writes
    // it as frame 0.
    platform::Result<VideoFile> file =
        VideoFile::Start(output, codec, kSize, kRate, segments[0][0]);
    if (!file.ok()) return file.error();
    int64_t frame = 0;
    for (const auto& segment : segments) {
      for (const EncodedChunk& chunk : segment) {
        // Frame numbers run on across segments, so after the loop frame is the total, which Finish
        // takes as the end: two segments of 6 write frames 0 to 11 and finish at 12.
        if (platform::Error err = file->Write(chunk, frame++)) return err;
      }
    }
    return file->Finish(frame);
  }

  std::string probeCount(const std::string& bytes, const std::string& name) {
    testsupport::WriteFile(Path(name), bytes);
    return testsupport::ProbeVideo(Path(name))["nb_read_frames"];
  }
};

TEST_F(VideoFileTest, H264SegmentsWithOtherParameterSetsCarryThemInBand) {
  const auto first = h264Segment("high", "-profile:v high");
  const auto same = h264Segment("high2", "-profile:v high");
  const auto other = h264Segment("baseline", "-profile:v baseline");
  // Two encodes with the same profile need nothing in-band; a baseline segment after a high one
  // does. Both files must still give all 6 + 6 frames.
  for (bool differs : {false, true}) {
    SCOPED_TRACE(differs);
    MemoryOutput output(true, true);
    ASSERT_FALSE(write(output, engine::Codec::kH264, {first, differs ? other : same}));
    EXPECT_EQ(probeCount(output.bytes(), "out.mp4"), "12");
    // avc3 is the sample entry type that allows parameter sets inside the samples, so it may
    // appear only when the segments differ.
    EXPECT_EQ(output.bytes().find("avc3") != std::string::npos, differs);
  }
}

TEST_F(VideoFileTest, AnAV1SegmentWithAnotherSequenceHeaderFails) {
  const std::string options = "-c:v libaom-av1 -usage realtime -cpu-used 8 -g 100";
  const auto first = segmentOf(encode("a.ivf", options, 4), "");
  const auto same = segmentOf(encode("b.ivf", options, 4), "");
  // An AV1 sequence header carries the maximum frame size, so a width of 112 instead of 96 is
  // enough to make it differ.
  const auto other = segmentOf(encode("c.ivf", options, 4, 112), "");
  MemoryOutput good(true);
  ASSERT_FALSE(write(good, engine::Codec::kAV1, {first, same}));
  EXPECT_EQ(probeCount(good.bytes(), "out.webm"), "8");

  MemoryOutput bad(true);
  platform::Error err = write(bad, engine::Codec::kAV1, {first, other});
  ASSERT_TRUE(err);
  // The first segment's frames 0 to 3 are written by then, so the second segment starts at frame
  // 4.
  EXPECT_THAT(err.Text(), HasSubstr("the AV1 encoder of the segment from frame 4 made another "
                                    "sequence header than the first segment's"));
}

TEST_F(VideoFileTest, AnH264FileNeedsTheDecoderConfiguration) {
  auto segment = h264Segment("high", "");
  segment[0].config = "";
  MemoryOutput output(true, true);
  // The segment's first chunk is also the one given to Start, so the error comes from there,
  // before any frame is written.
  platform::Error err = write(output, engine::Codec::kH264, {segment});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "the encoder gave no H.264 decoder configuration (avcC)");
}


// Colour chunks with the chunks of another stream as their alpha: a file whose alpha plane, as
// ffmpeg's libvpx decoder reads it, is that stream's picture.
TEST_F(VideoFileTest, AlphaChunksGoIntoTheBlockAdditions) {
  const auto colour = segmentOf(encode("colour.ivf", "-c:v libvpx-vp9 -g 100", 4), "");
  // The same pattern at another quality, so that the alpha chunks are not just the colour chunks
  // again.
  const auto alphaFrames = encode("alpha.ivf", "-c:v libvpx-vp9 -g 100 -crf 50 -b:v 0", 4);
  ASSERT_EQ(alphaFrames.size(), colour.size());
  auto withAlpha = colour;
  for (size_t i = 0; i < withAlpha.size(); ++i) withAlpha[i].alpha = alphaFrames[i].data;
  MemoryOutput output(true);
  ASSERT_FALSE(write(output, engine::Codec::kVP9, {withAlpha}));
  testsupport::WriteFile(Path("out.webm"), output.bytes());
  EXPECT_EQ(testsupport::ProbeVideo(Path("out.webm"))["nb_read_frames"], "4");
  // The decoder is named before the input because ffmpeg's own VP9 decoder ignores the alpha in
  // the block additions.
  const std::string got = testsupport::CommandOutput(platform::Sprintf(
      "ffmpeg -v error -c:v libvpx-vp9 -i '%s' -vf alphaextract -f rawvideo -pix_fmt gray -",
      Path("out.webm")));
  const std::string want = testsupport::CommandOutput(platform::Sprintf(
      "ffmpeg -v error -i '%s' -vf extractplanes=y -f rawvideo -pix_fmt gray -",
      Path("alpha.ivf")));
  // 4 frames of 96x64 bytes make 24,576. Without this check, two commands that both printed
  // nothing would compare as equal.
  ASSERT_EQ(want.size(), size_t{4} * kSize.width * kSize.height);
  // Comparing inside EXPECT_TRUE keeps a failure from printing the raw pictures; the sizes are
  // shown instead.
  EXPECT_TRUE(got == want) << got.size() << " bytes, not " << want.size();

  // Every chunk of a file with alpha has its alpha chunk, and none of one without.
  auto lacking = withAlpha;
  // Chunks 0 and 1 still match the first and are written; the third one fails.
  lacking[2].alpha.reset();
  MemoryOutput bad(true);
  platform::Error err = write(bad, engine::Codec::kVP9, {lacking});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "frame 2 lacks an alpha chunk, unlike the first");
  MemoryOutput av1(true);
  // Start refuses alpha for AV1 before it parses the chunk, so it does not matter that these bytes
  // are VP9.
  err = write(av1, engine::Codec::kAV1, {withAlpha});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "av1 video has no alpha stream here");
}

}  // namespace
}  // namespace tavrel::encoder::webcodecs
