// The four codecs end to end, in both engines: VP8, VP9 and AV1 in WebM, H.264 in MP4. Each
// output is read by ffprobe: its codec, size and frames, the exact frame times and duration at a
// frame rate, a seek to frame 60 in a file, the movie box's place on a regular standard output,
// and a pipe output read while it is written; the combinations that cannot be made, and a size
// that H.264's encoder refuses, end with one clear line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/av1/config.h"
#include "encoder/webm/internal/webm_dump.h"
#include "tests/e2e/encoder_run.h"
#include "tests/support/encoded.h"
#include "tests/support/media.h"

namespace tavrel {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::CommandOutput;
using testsupport::Probe;
using testsupport::TestStream;

constexpr int kFrames = 90;
// At 15 frames per second the WebCodecs engine's segments of 4 seconds are 60 frames: the second
// segment, of another encoder, starts at frame 60, where the seek goes.
constexpr int kRate = 15;

struct Case {
  std::string codec;   // as -c takes it
  std::string engine;  // as --engine takes it
  std::string probed;  // ffprobe's codec_name
  std::string file;    // the output's name
};

const Case kCases[] = {
    {"vp9", "webcodecs", "vp9", "vp9.webm"}, {"vp8", "webcodecs", "vp8", "vp8.webm"},
    {"av1", "webcodecs", "av1", "av1.mkv"},  {"h264", "webcodecs", "h264", "h264.mp4"},
    {"vp9", "recorder", "vp9", "rvp9.webm"}, {"vp8", "recorder", "vp8", "rvp8.webm"},
    {"av1", "recorder", "av1", "rav1.webm"}, {"h264", "recorder", "h264", "rh264.mp4"},
};

std::string argsOf(const Case& c) {
  return Sprintf("-c %s --engine %s -r %d%s", c.codec, c.engine, kRate,
                 c.engine == "webcodecs" ? " -j 2" : "");
}

// The MD5 sums of the pictures that ffmpeg decodes from path with inputOptions (such as "-ss 4").
std::vector<std::string> pictureHashes(const std::string& path, const std::string& inputOptions) {
  std::istringstream out(CommandOutput(Sprintf(
      "ffmpeg -v error %s -i '%s' -fps_mode passthrough -f framemd5 -", inputOptions, path)));
  std::vector<std::string> hashes;
  for (std::string line; std::getline(out, line);) {
    if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

class CodecsTest : public EncoderTest {
 protected:
  std::string path(const std::string& name) const { return dir() + "/" + name; }
};

TEST_F(CodecsTest, EveryCodecInEachEnginePlaysWithExactTimesAndSeeks) {
  const std::string input = TestStream(kFrames, 160, 120);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.codec + " " + c.engine);
    Run run = encodeWith(argsOf(c) + " -q -o " + c.file, input);
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_THAT(run.errors, IsEmpty());
    const std::string out = path(c.file);
    EXPECT_EQ(ProbeVideo(out),
              (std::map<std::string, std::string>{{"codec_name", c.probed},
                                                  {"width", "160"},
                                                  {"height", "120"},
                                                  {"nb_read_frames", std::to_string(kFrames)}}));
    EXPECT_EQ(duration(out), "6.000000");
    // The times are exact: WebM's in milliseconds, MP4's in units of the rate.
    std::vector<double> times;
    for (const auto& section : Probe(out, "packet=pts_time")) {
      if (section.contains("pts_time")) times.push_back(std::stod(section.at("pts_time")));
    }
    ASSERT_EQ(times.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; i += 7) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(times[i], static_cast<double>(i) / kRate, 0.0005);
    }
    // A seek to frame 60 (4 seconds) gives its picture.
    const std::vector<std::string> all = pictureHashes(out, "");
    ASSERT_EQ(all.size(), static_cast<size_t>(kFrames));
    const std::vector<std::string> seeked = pictureHashes(out, "-ss 4");
    ASSERT_FALSE(seeked.empty());
    EXPECT_EQ(seeked[0], all[60]);
  }
}

// Small frames come to the recorder's page about a millisecond apart, and the browser's canvas
// capture drops some frames that close: every frame is still there, once, in order.
TEST_F(CodecsTest, TheRecorderKeepsEveryFrameOfSmallFramesThatComeFast) {
  constexpr int kCount = 120;
  struct Cell {
    std::string codec, file;
    int width, height;
  } cells[] = {{"vp9", "n16.webm", 16, 16},
               {"vp8", "n64.webm", 64, 48},
               {"h264", "n64.mp4", 64, 48},
               {"av1", "n160.webm", 160, 120}};
  std::vector<int> want(kCount);
  for (int i = 0; i < kCount; ++i) want[i] = i;
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.codec + " " + c.file);
    Run run = encodeWith(Sprintf("--engine recorder -c %s -r 30 -o %s", c.codec, c.file),
                         testsupport::NumberedStream(kCount, c.width, c.height));
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(testsupport::ShownNumbers(path(c.file), c.width, c.height), want);
  }
}

TEST_F(CodecsTest, TheFilesDescribeTheirStreams) {
  const std::string input = TestStream(kFrames, 160, 120);
  Run av1 = encodeWith("-q -c av1 -r 15 -j 2 -o av1.webm", input);
  ASSERT_EQ(av1.status, 0) << av1.errors;
  const encoder::webm::internal::DumpedWebM file =
      encoder::webm::internal::DumpWebM(readFile(path("av1.webm")));
  ASSERT_FALSE(file.frames.empty());
  EXPECT_EQ(file.codecId, "V_AV1");
  // The av1C record is the one of the first key frame's sequence header.
  platform::Result<std::string> record = encoder::av1::ConfigRecord(file.frames[0].payload);
  ASSERT_TRUE(record.ok()) << record.error().Text();
  EXPECT_EQ(file.codecPrivate, *record);
  ASSERT_TRUE(file.colour);
  EXPECT_EQ(file.colour->transferCharacteristics, 13u);

  Run h264 = encodeWith("-q -r 15 -j 2 -o default.mp4", input);
  ASSERT_EQ(h264.status, 0) << h264.errors;
  const auto stream = Probe(path("default.mp4"),
                            "stream=codec_name,codec_tag_string,color_range,color_primaries,"
                            "color_transfer,color_space");
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ(stream[0], (std::map<std::string, std::string>{{"codec_name", "h264"},
                                                           {"codec_tag_string", "avc1"},
                                                           {"color_range", "tv"},
                                                           {"color_primaries", "bt709"},
                                                           {"color_transfer", "iec61966-2-1"},
                                                           {"color_space", "bt709"}}));
  // The movie box is in front of the samples.
  const std::string bytes = readFile(path("default.mp4"));
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
}

TEST_F(CodecsTest, APipeOutputIsReadWhileItIsWritten) {
  WriteFile(path("in.png"), TestStream(kFrames, 160, 120));
  for (const Case& c : {kCases[3], kCases[2], kCases[7]}) {  // H.264 in both engines, AV1
    SCOPED_TRACE(c.codec + " " + c.engine);
    const std::string counted =
        CommandOutput(Sprintf("cd '%s' && '%s' -q %s in.png | ffprobe -v error -count_frames "
                              "-show_entries stream=codec_name,nb_read_frames -of default=nw=1 -",
                              dir(), OVK_ENCODER, argsOf(c)));
    EXPECT_EQ(counted, Sprintf("codec_name=%s\nnb_read_frames=%d\n", c.probed, kFrames));
  }
}

TEST_F(CodecsTest, AStandardOutputThatIsARegularFileHasTheMovieBoxAtTheEnd) {
  WriteFile(path("in.png"), TestStream(kFrames, 160, 120));
  for (const Case& c : {kCases[3], kCases[7]}) {  // H.264 in both engines
    SCOPED_TRACE(c.engine);
    const std::string out = path("stdout-" + c.engine + ".mp4");
    EXPECT_EQ(CommandOutput(Sprintf("cd '%s' && '%s' -q %s in.png > '%s'; echo $?", dir(),
                                    OVK_ENCODER, argsOf(c), out)),
              "0\n");
    EXPECT_EQ(ProbeVideo(out)["nb_read_frames"], std::to_string(kFrames));
    EXPECT_EQ(duration(out), "6.000000");
    const std::string bytes = readFile(out);
    EXPECT_GT(bytes.find("moov"), bytes.find("mdat"));
    EXPECT_NE(bytes.find("moov"), std::string::npos);
  }
}

TEST_F(CodecsTest, ACombinationThatCannotBeMadeEndsWithOneLine) {
  WriteFile(path("in.png"), TestStream(2, 64, 64));
  const struct {
    std::string args;
    int status;
    std::string errors;
  } cases[] = {
      {"-c vp9 -o out.mp4 in.png", 2,
       "ovk_encoder: out.mp4: vp9 video goes into WebM (.webm or .mkv), not MP4\n"
       "Try 'ovk_encoder --help'.\n"},
      {"-c h264 -o out.webm in.png", 2,
       "ovk_encoder: out.webm: h264 video goes into MP4 (.mp4), not WebM\n"
       "Try 'ovk_encoder --help'.\n"},
      {"-c hevc in.png", 2,
       "ovk_encoder: -c \"hevc\": not a codec (vp9, vp8, av1 or h264)\n"
       "Try 'ovk_encoder --help'.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Run run = encodeWith(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.errors, c.errors);
    EXPECT_THAT(run.output, IsEmpty());
  }
  // A size the codec's encoder refuses: the line names the size and the codec strings tried.
  const std::string large = CommandOutput(
      "ffmpeg -v error -f lavfi -i color=c=red:s=8000x8000 -frames:v 1 -c:v png -f image2pipe -");
  Run refused = encode(large + large, "OVK_ENGINE=webcodecs OVK_CODEC=h264");
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.errors,
              HasSubstr("] the page's encoders failed: the encoder refused 8000x8000: "
                        "VideoEncoder.isConfigSupported: not supported (avc1.64003E, "
                        "avc1.4D403E, avc1.42E03E)\n"));
  EXPECT_EQ(std::count(refused.errors.begin(), refused.errors.end(), '\n'), 1);

  Run bad = encode(TestStream(2, 64, 64), "OVK_CODEC=mpeg2");
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.errors, HasSubstr("OVK_CODEC=\"mpeg2\": not a codec (vp9, vp8, av1 or h264)"));
  // Before a browser starts: far less than a start takes on a busy machine.
  EXPECT_LT(bad.took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tavrel
