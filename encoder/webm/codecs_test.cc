// The writer with each codec that a WebM file holds, fed streams that ffmpeg encodes, and read
// back by ffprobe and ffmpeg.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/av1/config.h"
#include "encoder/av1/obu.h"
#include "encoder/media/fd_output.h"
#include "encoder/media/frame_rate.h"
#include "encoder/media/internal/memory_output.h"
#include "encoder/webm/internal/webm_dump.h"
#include "encoder/webm/writer.h"
#include "tests/support/encoded.h"
#include "tests/support/media.h"
#include "tests/support/temp_dir_test.h"

namespace tavrel::encoder::webm {
namespace {

// The seek check at the end reads frame 60, so this has to stay above 60. It also has to exceed
// the largest -g of the cases, 40, for each stream to be long enough for a second key frame.
constexpr int kFrames = 75;

std::string readFile(const std::string& path) {
  std::ostringstream out;
  out << std::ifstream(path, std::ios::binary).rdbuf();
  return out.str();
}

// One codec, encoder setting and kind of output. The name becomes part of the test's name, so it
// must be unique and hold only letters, digits and underscores.
struct CodecCase {
  std::string name;
  std::string ffmpeg;  // the encoder and its options
  std::string codecId;
  std::string codecName;  // as ffprobe names it
  media::FrameRate rate;
  bool file;  // a seekable file, or a pipe
};

// Both ways of writing are covered: to a file the writer can go back and add cues, to a pipe it
// cannot. The 24000/1001 rate has a period that is not a whole number of milliseconds, so its
// frame times have to be rounded.
const CodecCase kCodecCases[] = {
    {"VP8File",
     "-c:v libvpx -deadline realtime -cpu-used 8 -lag-in-frames 0 -g 25",
     kCodecVP8,
     "vp8",
     {30, 1},
     true},
    {"VP8Pipe",
     "-c:v libvpx -deadline realtime -cpu-used 8 -lag-in-frames 0 -g 25",
     kCodecVP8,
     "vp8",
     {25, 1},
     false},
    {"VP9File",
     "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -lag-in-frames 0 -g 25",
     kCodecVP9,
     "vp9",
     {24000, 1001},
     true},
    {"AV1File",
     "-c:v libaom-av1 -usage realtime -cpu-used 8 -g 25",
     kCodecAV1,
     "av1",
     {30, 1},
     true},
    {"AV1Pipe",
     "-c:v libaom-av1 -usage realtime -cpu-used 8 -g 40",
     kCodecAV1,
     "av1",
     {60, 1},
     false},
    {"AV1SvtFile", "-c:v libsvtav1 -preset 12 -g 30", kCodecAV1, "av1", {25, 1}, true},
};

class WebMCodecTest : public testsupport::TempDirTest,
                      public testing::WithParamInterface<CodecCase> {};

INSTANTIATE_TEST_SUITE_P(Codecs, WebMCodecTest, testing::ValuesIn(kCodecCases),
                         [](const auto& info) { return info.param.name; });

// Writes frames as the engines do: BT.709 limited range, AV1 with its configuration record and
// without temporal delimiters.
WebMColour bt709() {
  // These values are what ffprobe has to report for the VP8 cases as bt709, tv, iec61966-2-1 and
  // bt709; changing one here means changing the expected text in the test too.
  WebMColour colour;
  colour.matrixCoefficients = 1;
  colour.range = 1;
  colour.transferCharacteristics = 13;
  colour.primaries = 1;
  return colour;
}

// The assertions return from this function only, so after a failure the test still goes on to read
// back whatever output holds.
void writeWebM(media::Output& output, const CodecCase& c,
               const std::vector<testsupport::EncodedFrame>& frames) {
  WebMHeader header;
  header.muxingApp = header.writingApp = "test";
  header.codecId = c.codecId;
  header.width = 96;
  header.height = 64;
  header.colour = bt709();
  header.defaultDurationNs = c.rate.PeriodNs();
  const bool av1 = c.codecId == kCodecAV1;
  // The record is made from the first frame, so frames must not be empty; the test checks the
  // count before it calls this.
  if (av1) header.codecPrivate = av1::ConfigRecord(frames[0].data).value();
  platform::Result<WebMWriter> writer = WebMWriter::Start(output, header);
  ASSERT_TRUE(writer.ok()) << writer.error().Text();
  for (size_t i = 0; i < frames.size(); ++i) {
    // The frame given to Write only views the payload, so this string has to live until the call
    // returns.
    const std::string payload = av1 ? av1::BlockPayload(frames[i].data).value() : frames[i].data;
    ASSERT_FALSE(writer->Write({c.rate.FrameTimeMs(i), frames[i].key, payload, {}}));
  }
  // The duration covers the last frame as well: 75 frames at 25 per second end at 3000 ms,
  // although the last one starts at 2960 ms.
  ASSERT_FALSE(writer->Finish(c.rate.DurationMs(frames.size())));
}

// Encodes a test pattern to IVF, wraps the same encoded frames in WebM, and then compares the two:
// first the container's own fields, then the packets as ffprobe lists them, and last the decoded
// pictures, both from the start and after a seek.
TEST_P(WebMCodecTest, PlaysAndSeeksWithKeyFramesAndColour) {
  const CodecCase& c = GetParam();
  const std::string in = Path("in.ivf");
  // The rate goes in as a fraction, so that 24000/1001 stays exact.
  ASSERT_TRUE(testsupport::EncodeTestPattern(
      in, c.ffmpeg, kFrames, 96, 64,
      std::to_string(c.rate.num) + "/" + std::to_string(c.rate.den)));
  const std::vector<testsupport::EncodedFrame> frames = testsupport::ReadFrames(in);
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
  const std::string out = Path("out.webm");
  if (c.file) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    media::FdOutput output(fd);
    writeWebM(output, c, frames);
    ::close(fd);
  } else {
    // An output that cannot seek stands in for a pipe; its bytes are saved afterwards, since the
    // tools below read a path.
    media::internal::MemoryOutput pipe(false);
    writeWebM(pipe, c, frames);
    testsupport::WriteFile(out, pipe.bytes());
  }

  const internal::DumpedWebM dump = internal::DumpWebM(readFile(out));
  EXPECT_EQ(dump.codecId, c.codecId);
  if (c.codecId == kCodecAV1) {
    EXPECT_EQ(dump.codecPrivate, av1::ConfigRecord(frames[0].data).value());
  } else {
    EXPECT_EQ(dump.codecPrivate, "");
  }
  EXPECT_EQ(dump.colour, bt709());
  // Cues are expected exactly when the output could seek.
  EXPECT_EQ(dump.cues.empty(), !c.file);

  const auto stream = testsupport::Probe(
      out,
      "stream=codec_name,width,height,nb_read_frames,color_space,color_range,color_primaries,"
      "color_transfer",
      "-count_frames");
  ASSERT_EQ(stream.size(), 1u);
  std::map<std::string, std::string> want = {{"codec_name", c.codecName},
                                             {"width", "96"},
                                             {"height", "64"},
                                             {"nb_read_frames", std::to_string(kFrames)}};
  if (c.codecId == kCodecVP8) {
    // VP8 alone has no colour of its own in the bitstream, which ffprobe would report instead.
    want.insert({{"color_space", "bt709"},
                 {"color_range", "tv"},
                 {"color_primaries", "bt709"},
                 {"color_transfer", "iec61966-2-1"}});
  }
  for (const auto& [key, value] : want) EXPECT_EQ(stream[0].at(key), value) << key;
  const auto packets = testsupport::Probe(out, "packet=pts,flags");
  // The loop below indexes packets by frame number, so the counts must agree first.
  ASSERT_EQ(packets.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::stoll(packets[i].at("pts")), c.rate.FrameTimeMs(i));  // milliseconds
    EXPECT_EQ(packets[i].at("flags").starts_with("K"), frames[i].key);
  }

  const std::string source = testsupport::Decode(in);
  ASSERT_FALSE(source.empty());
  // Comparing inside EXPECT_TRUE keeps a failure to one line; EXPECT_EQ would print both decoded
  // videos.
  EXPECT_TRUE(testsupport::Decode(out) == source) << "decoded pictures differ";
  // Decoded pictures all have the same size, so picture n starts at n times this offset.
  const size_t picture = source.size() / kFrames;
  // The seek option takes seconds: at 25 frames per second frame 60 is at 2400 ms, which gives
  // 2.400000.
  const std::string at60 = "-ss " + std::to_string(c.rate.FrameTimeMs(60) / 1000.0);
  EXPECT_TRUE(testsupport::Decode(out, at60, "-frames:v 1") == source.substr(60 * picture, picture))
      << "the picture after seeking to frame 60 differs";
}

}  // namespace
}  // namespace tavrel::encoder::webm
