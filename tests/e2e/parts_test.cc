// Parts of the input encoded apart (--frames) and joined again (ovk_encoder join), and the
// recipe that runs the parts at once through GNU parallel (scripts/split-encode-join). Real
// browser, the files read back with libwebm's parser and ffprobe.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/media/frame_range.h"
#include "encoder/mp4/reader.h"
#include "encoder/webm/file_frames.h"
#include "encoder/webm/internal/webm_dump.h"
#include "platform/os/file.h"
#include "tests/e2e/encoder_run.h"
#include "tests/support/encoded.h"
#include "tests/support/media.h"

namespace tavrel {
namespace {

using encoder::media::FrameRange;
using encoder::webm::internal::DumpedWebM;
using encoder::webm::internal::DumpWebM;
using ::testing::_;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Pair;
using testsupport::CommandOutput;
using testsupport::TestFrames;
using testsupport::TestStream;

// At 10 frames per second frame n is at n * 100 ms.
constexpr char kRate[] = "-r 10";

// The frame times, in milliseconds, of a dump.
std::vector<int64_t> times(const DumpedWebM& dump) {
  std::vector<int64_t> out;
  for (const auto& frame : dump.frames) out.push_back(frame.timeMs);
  return out;
}

std::vector<size_t> payloadHashes(const DumpedWebM& dump) {
  std::vector<size_t> out;
  for (const auto& frame : dump.frames) out.push_back(std::hash<std::string>()(frame.payload));
  return out;
}

// The part that the WebM file at path says it is.
std::optional<FrameRange> partOf(const std::string& path) {
  platform::Result<platform::os::File> file = platform::os::OpenFile(path, O_RDONLY);
  EXPECT_TRUE(file.ok());
  std::optional<FrameRange> part;
  platform::Error err = encoder::webm::ReadWebMFile(
      file->fd(), encoder::webm::Payloads::kSkip,
      {.header =
           [&](const encoder::webm::WebMHeader& h) {
             part = h.part;
             return platform::Error();
           },
       .frame = [](const encoder::webm::WebMFrame&) { return platform::Error(); }});
  EXPECT_FALSE(err) << err.Text();
  return part;
}

class PartsTest : public EncoderTest {
 protected:
  std::string path(const std::string& name) const { return dir() + "/" + name; }

  // Ten frames of 96x64: frame 4 is a JPEG image and frame 7 does not decode, so both are
  // skipped, and keep their numbers.
  std::string input() const {
    std::vector<std::string> images = TestFrames(10, 96, 64);
    images[4] = TestStream(1, 96, 64, "mjpeg");
    images[7] = testsupport::Undecodable(images[7]);
    std::string stream;
    for (const std::string& image : images) stream += image;
    return stream;
  }
};

// A part holds the frames of its range that could be encoded, each at its time in the whole
// input, a key frame first; it says which range it is and lasts to the end of its range (or of
// the input).
TEST_F(PartsTest, APartHoldsItsFramesAtTheirTimes) {
  WriteFile(path("in.png"), input());
  const struct {
    std::string engine;
    std::string frames;
    std::vector<int64_t> times;
    double durationMs;
  } cases[] = {
      {"webcodecs", "0:3", {0, 100, 200}, 300},
      {"webcodecs", "3:4", {300, 500, 600}, 700},  // frame 4 skipped inside
      {"webcodecs", "4:3", {500, 600}, 700},       // starting on a skipped image
      {"webcodecs", "7:2", {800}, 900},            // starting on one that does not decode
      {"webcodecs", "8:10", {800, 900}, 1000},     // past the end
      {"recorder", "0:3", {0, 100, 200}, 300},     // the recorder's retimed frames
      {"recorder", "3:4", {300, 500, 600}, 700},
      {"recorder", "6:2", {600}, 800},  // one that does not decode in the page at the end
      {"recorder", "8:10", {800, 900}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + " " + c.frames);
    const std::string out = path("part-" + c.engine + "-" + c.frames + ".webm");
    Run run = encodeWith(
        Sprintf("%s --engine %s --frames %s -o '%s' in.png", kRate, c.engine, c.frames, out));
    ASSERT_EQ(run.status, 0) << run.errors;
    const DumpedWebM dump = DumpWebM(readFile(out));
    EXPECT_EQ(times(dump), c.times);
    ASSERT_FALSE(dump.frames.empty());
    EXPECT_TRUE(dump.frames.front().key);
    EXPECT_EQ(dump.durationMs, c.durationMs);
    EXPECT_EQ(partOf(out), encoder::media::ParseFrameRange(c.frames).value());
  }
}

// Every codec makes parts, in both engines where the engine records it: the frames of the range
// at their times, a key frame first, lasting to the range's end, the file naming its part (MP4 in
// its movie's user data).
TEST_F(PartsTest, EveryCodecMakesAPart) {
  WriteFile(path("in.png"), input());
  const struct {
    std::string engine;
    std::string codec;
    std::string file;
  } cases[] = {
      {"webcodecs", "vp8", "part.webm"}, {"webcodecs", "av1", "part.webm"},
      {"webcodecs", "h264", "part.mp4"}, {"webcodecs", "h264", "-"},  // a pipe: fragmented
      {"recorder", "vp8", "part.webm"},  {"recorder", "av1", "part.webm"},
      {"recorder", "h264", "part.mp4"},  {"recorder", "h264", "-"},
  };
  std::string named = "ovkp";
  for (int64_t n : {3, 4}) {
    for (int shift = 56; shift >= 0; shift -= 8) named.push_back(static_cast<char>(n >> shift));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + " " + c.codec + " " + c.file);
    const std::string out = path(c.codec + ".out");
    const std::string args =
        Sprintf("%s --engine %s -c %s --frames 3:4 in.png", kRate, c.engine, c.codec);
    if (c.file == "-") {
      ASSERT_EQ(testsupport::CommandOutput(Sprintf("cd '%s' && '%s' -q %s | cat > '%s' && echo ok",
                                                   dir(), OVK_ENCODER, args, out)),
                "ok\n");
    } else {
      Run run = encodeWith(args + " -o " + c.file);
      ASSERT_EQ(run.status, 0) << run.errors;
      std::filesystem::rename(path(c.file), out);
    }
    // Each packet's time and flags (side data, where a packet has any, after them or on a line
    // of its own).
    std::istringstream packets(testsupport::CommandOutput(
        "ffprobe -v error -select_streams v -show_entries packet=pts_time,flags -of csv=p=0 '" +
        out + "'"));
    std::vector<std::string> timesAndFlags;
    for (std::string line; std::getline(packets, line);) {
      if (!line.empty())
        timesAndFlags.push_back(line.substr(0, line.find(',', line.find(',') + 1)));
    }
    EXPECT_EQ(timesAndFlags,
              (std::vector<std::string>{"0.300000,K_", "0.500000,__", "0.600000,__"}));
    EXPECT_EQ(testsupport::Probe(out, "stream=codec_name")[0].at("codec_name"), c.codec);
    if (c.codec == "h264") {
      EXPECT_NE(readFile(out).find(named), std::string::npos);
    } else {
      EXPECT_EQ(DumpWebM(readFile(out)).durationMs, 700);
      EXPECT_EQ(partOf(out), (FrameRange{3, 4}));
    }
  }
}

// A range that starts after the input's end has nothing to encode.
TEST_F(PartsTest, ARangeAfterTheEndFails) {
  WriteFile(path("in.png"), input());
  Run run = encodeWith(Sprintf("%s --frames 10:5 -o out.webm in.png", kRate));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors, "ovk_encoder: frames 10:5: in.png has only 10 frames\n");
  EXPECT_FALSE(std::filesystem::exists(path("out.webm")));
  EXPECT_EQ(encodeWith("--count-frames in.png").output, "10\n");
}

// Bad values are refused before a browser starts: the option's as a usage error, the
// variable's with status 1.
TEST_F(PartsTest, BadRangesAreRefusedFirst) {
  const std::string browser = fakeBrowser("touch '" + dir() + "/launched'");
  Run option = encodeWith("--frames 5 --browser '" + browser + "' -o out.webm", "x");
  EXPECT_EQ(option.status, 2);
  EXPECT_THAT(option.errors, HasSubstr("ovk_encoder: --frames \"5\": not FIRST:COUNT"));
  Run variable = encode("x", "OVK_FRAMES=5:0 OVK_FRAME_RATE=30 KESTOR_PATH='" + browser + "'");
  EXPECT_EQ(variable.status, 1);
  EXPECT_THAT(variable.errors, HasSubstr("OVK_FRAMES=\"5:0\": not FIRST:COUNT"));
  EXPECT_EQ(std::count(variable.errors.begin(), variable.errors.end(), '\n'), 1);
  Run noRate = encode("x", "OVK_FRAMES=5:10 KESTOR_PATH='" + browser + "'");
  EXPECT_EQ(noRate.status, 1);
  EXPECT_THAT(noRate.errors, HasSubstr("a part needs a frame rate (OVK_FRAME_RATE)"));
  EXPECT_FALSE(std::filesystem::exists(dir() + "/launched"));
}

class JoinTest : public PartsTest {
 protected:
  // Encodes frames (FIRST:COUNT) of in.png at 10 fps into name.
  void part(const std::string& frames, const std::string& name) {
    Run run = encodeWith(Sprintf("%s --frames %s -o %s in.png", kRate, frames, name));
    ASSERT_EQ(run.status, 0) << run.errors;
  }
};

// The joined file holds the parts' frames byte for byte, in the order of their times whatever
// the order given, at their times, with the whole duration and cues that seek into every part.
TEST_F(JoinTest, JoinedFramesAreThePartsByteForByte) {
  // 30 frames; frame 10, the second part's first, is a JPEG image and skipped.
  std::vector<std::string> images = TestFrames(30, 96, 64);
  images[10] = TestStream(1, 96, 64, "mjpeg");
  std::string in;
  for (const std::string& image : images) in += image;
  WriteFile(path("in.png"), in);
  part("0:10", "a.webm");
  part("10:10", "b.webm");
  part("20:10", "c.webm");
  Run run = encodeWith("join -o joined.webm c.webm a.webm b.webm");
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(run.errors, "");

  std::vector<size_t> hashes;
  std::vector<int64_t> partTimes;
  for (const char* name : {"a.webm", "b.webm", "c.webm"}) {
    const DumpedWebM dump = DumpWebM(readFile(path(name)));
    for (size_t h : payloadHashes(dump)) hashes.push_back(h);
    for (int64_t t : times(dump)) partTimes.push_back(t);
  }
  const DumpedWebM joined = DumpWebM(readFile(path("joined.webm")));
  EXPECT_EQ(payloadHashes(joined), hashes);
  EXPECT_EQ(times(joined), partTimes);
  EXPECT_EQ(joined.frames.size(), 29u);
  EXPECT_EQ(times(joined)[10], 1100);
  EXPECT_EQ(joined.durationMs, 3000);
  EXPECT_EQ(partOf(path("joined.webm")), (FrameRange{0, 30}));
  EXPECT_EQ(ProbeVideo(path("joined.webm")), vp9(96, 64, 29));
  // Seeking to 1.5 s, inside the second part, lands on the last key frame before it, through the
  // cues: the second part's first frame (1.1 s) or a later one of that part.
  int64_t keyMs = 0;
  for (const auto& frame : joined.frames) {
    if (frame.key && frame.timeMs <= 1500) keyMs = frame.timeMs;
  }
  EXPECT_GE(keyMs, 1100);
  EXPECT_THAT(joined.cues, Contains(Pair(keyMs, _)));
  EXPECT_EQ(CommandOutput("ffprobe -v error -read_intervals 1.5%+#1 -select_streams v "
                          "-show_entries packet=pts_time,flags -of csv=p=0 '" +
                          path("joined.webm") + "'"),
            Sprintf("%d.%d00000,K_\n", keyMs / 1000, keyMs / 100 % 10));
}

// H.264 parts of either engine, in every MP4 layout (fast start, the movie box at the end on a
// regular standard output, fragmented on a pipe), join into one MP4 file with their samples byte
// for byte at their times, its index in front, the whole duration, and a seek into the second
// part landing on a key frame of that part.
TEST_F(JoinTest, H264PartsJoinIntoOneMP4File) {
  std::vector<std::string> images = TestFrames(30, 96, 64);
  images[10] = TestStream(1, 96, 64, "mjpeg");  // the second part's first image, skipped
  std::string in;
  for (const std::string& image : images) in += image;
  WriteFile(path("in.png"), in);
  for (const char* engine : {"webcodecs", "recorder"}) {
    SCOPED_TRACE(engine);
    const std::string args = Sprintf("%s -q --engine %s -c h264 in.png --frames", kRate, engine);
    ASSERT_EQ(
        CommandOutput(Sprintf("cd '%s' && '%s' %s 0:10 -y -o a.mp4 && '%s' %s 10:10 | cat "
                              "> b.mp4 && '%s' %s 20:10 > c.mp4 && echo ok",
                              dir(), OVK_ENCODER, args, OVK_ENCODER, args, OVK_ENCODER, args)),
        "ok\n");
    Run run = encodeWith("join -y -o joined.mp4 c.mp4 a.mp4 b.mp4");
    ASSERT_EQ(run.status, 0) << run.errors;

    std::vector<size_t> hashes;
    std::vector<uint64_t> times;
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "joined.mp4"}) {
      const std::string bytes = readFile(path(name));
      encoder::mp4::BytesSource source(bytes);
      platform::Result<encoder::mp4::MP4Track> track = encoder::mp4::ReadMP4(source);
      ASSERT_TRUE(track.ok()) << name << ": " << track.error().Text();
      const bool joined = std::string_view(name) == "joined.mp4";
      std::vector<size_t> own;
      std::vector<uint64_t> ownTimes;
      std::string payload;
      for (const auto& sample : track->samples) {
        ASSERT_FALSE(encoder::mp4::ReadSample(source, sample, payload));
        own.push_back(std::hash<std::string>()(payload));
        // In milliseconds: each file has a time scale of its own.
        ownTimes.push_back((track->startTime + sample.decodeTime) * 1000 / track->timescale);
      }
      if (!joined) {
        hashes.insert(hashes.end(), own.begin(), own.end());
        times.insert(times.end(), ownTimes.begin(), ownTimes.end());
        continue;
      }
      EXPECT_EQ(own, hashes);
      EXPECT_EQ(ownTimes, times);
      EXPECT_EQ(own.size(), 29u);
      EXPECT_EQ(ownTimes[10], 1100u);
      EXPECT_EQ(track->part, (FrameRange{0, 30}));
      EXPECT_LT(bytes.find("moov"), bytes.find("mdat")) << "the index in front";
    }
    const std::string joined = path("joined.mp4");
    EXPECT_EQ(
        testsupport::Probe(joined, "stream=codec_name,nb_read_frames", "-count_frames")[0],
        (std::map<std::string, std::string>{{"codec_name", "h264"}, {"nb_read_frames", "29"}}));
    EXPECT_EQ(testsupport::Probe(joined, "format=duration")[0].at("duration"), "3.000000");
    const std::string seek = CommandOutput(
        "ffprobe -v error -read_intervals 1.5%+#1 -select_streams v -show_entries "
        "packet=pts_time,flags -of csv=p=0 '" +
        joined + "'");
    EXPECT_THAT(seek, ::testing::StartsWith("1.")) << seek;
    EXPECT_THAT(seek, HasSubstr(",K")) << seek;
    EXPECT_GE(std::stod(seek), 1.1) << "a key frame of the second part";
  }
}

// Parts that do not fit are refused with one line naming the part and the difference, and
// nothing is written.
TEST_F(JoinTest, PartsThatDoNotFitAreRefused) {
  WriteFile(path("in.png"), TestStream(20, 96, 64));
  WriteFile(path("other.png"), TestStream(20, 64, 48));
  part("0:5", "a.webm");
  part("5:5", "b.webm");
  part("3:4", "overlap.webm");
  part("10:5", "gap.webm");
  Run other = encodeWith(Sprintf("%s --frames 5:5 -o other.webm other.png", kRate));
  ASSERT_EQ(other.status, 0) << other.errors;
  const struct {
    std::string parts;
    std::string line;
  } cases[] = {
      {"a.webm gap.webm",
       "ovk_encoder: gap.webm: a gap of 5 frames: it starts at frame 10 (1000 ms) and a.webm ends "
       "at frame 4 (400 ms)\n"},
      {"b.webm overlap.webm a.webm",
       "ovk_encoder: overlap.webm: an overlap of 2 frames: it starts at frame 3 (300 ms) and "
       "a.webm ends at frame 4 (400 ms)\n"},
      {"a.webm other.webm", "ovk_encoder: other.webm: size 64x48, not 96x64 as in a.webm\n"},
      {"a.webm missing.webm", "ovk_encoder: open missing.webm: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts);
    Run run = encodeWith("join -o joined.webm " + c.parts);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors, c.line);
    EXPECT_FALSE(std::filesystem::exists(path("joined.webm")));
  }
  // An existing output needs -y; usage errors are status 2.
  WriteFile(path("taken.webm"), "x");
  EXPECT_EQ(encodeWith("join -o taken.webm a.webm b.webm").status, 1);
  EXPECT_EQ(encodeWith("join -y -o taken.webm a.webm b.webm").status, 0);
  EXPECT_EQ(encodeWith("join a.webm b.webm").status, 2);
  EXPECT_EQ(encodeWith("join -o joined.webm").status, 2);
  EXPECT_EQ(encodeWith("join --bogus -o joined.webm a.webm").status, 2);
}

// The recipe: four encoder processes at once through GNU parallel, then the join, into WebM and
// into MP4 (H.264 parts).
TEST_F(PartsTest, SplitEncodeJoinRunsFourPartsThroughParallel) {
  WriteFile(path("in.png"), TestStream(42, 96, 64));
  const std::string script = std::filesystem::path(OVK_SOURCE_DIR) / "scripts/split-encode-join";
  for (const std::string out : {"out.webm", "out.mp4"}) {
    SCOPED_TRACE(out);
    const std::string log = CommandOutput(
        Sprintf("cd '%s' && OVK_ENCODER='%s' OVK_ARGS='-r 10 -j 1' '%s' in.png %s 4 2>&1 "
                "&& echo done",
                dir(), OVK_ENCODER, script, out));
    ASSERT_EQ(log, "done\n");
    std::istringstream packets(CommandOutput(
        "ffprobe -v error -select_streams v -show_entries packet=pts_time,flags -of csv=p=0 '" +
        path(out) + "'"));
    std::vector<std::string> keys;
    int count = 0;
    for (std::string line; std::getline(packets, line);) {
      if (line.empty()) continue;
      EXPECT_EQ(line.substr(0, line.find(',')), Sprintf("%d.%d00000", count / 10, count % 10));
      if (line.find(",K") != std::string::npos) keys.push_back(line.substr(0, line.find(',')));
      ++count;
    }
    EXPECT_EQ(count, 42);
    // Each part's first frame, at 0, 1.1, 2.2 and 3.3 s.
    EXPECT_EQ(keys, (std::vector<std::string>{"0.000000", "1.100000", "2.200000", "3.300000"}));
    EXPECT_EQ(testsupport::Probe(path(out), "format=duration")[0].at("duration"), "4.200000");
    EXPECT_EQ(testsupport::Probe(path(out), "stream=codec_name")[0].at("codec_name"),
              out.ends_with(".mp4") ? "h264" : "vp9");
  }
}

}  // namespace
}  // namespace tavrel
