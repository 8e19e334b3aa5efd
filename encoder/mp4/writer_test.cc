/*
 * Tests the MP4 writer in two ways: streams encoded by x264 are written, then probed and decoded
 * by outside tools, and small synthetic samples show the box structure, the refusals and the
 * failures. Writing takes one order of calls: Start with a track and a layout, Write for the
 * samples with EndSegment before a key frame that opens a new segment, then Finish. The kind of
 * output decides the layout, so many tests run the same samples through a readable file, a
 * write-only file and a pipe. The writer's calls return an error that converts to true, so
 * ASSERT_FALSE around one demands success and EXPECT_TRUE demands a refusal.
 */
#include "encoder/mp4/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/h264/avc_config.h"
#include "encoder/h264/nal.h"
#include "encoder/media/fd_output.h"
#include "encoder/mp4/reader.h"
#include "encoder/media/internal/memory_output.h"
#include "platform/text/format.h"
#include "tests/support/encoded.h"
#include "tests/support/media.h"
#include "tests/support/temp_dir_test.h"

namespace tavrel::encoder::mp4 {
namespace {

using media::internal::MemoryOutput;
using namespace std::string_literals;

// With a key frame every 25 frames this makes three segments, and it leaves room for the seek to
// frame 60.
constexpr int kFrames = 75;
constexpr int kWidth = 96;
constexpr int kHeight = 64;

// A file that cannot be opened reads as an empty string, which topLevelBoxes turns into an empty
// list, so the caller's check of the number of boxes fails.
std::string readFile(const std::string& path) {
  std::ostringstream out;
  out << std::ifstream(path, std::ios::binary).rdbuf();
  return out.str();
}

// The types of the top-level boxes of an MP4 file, read independently of the writer.
std::vector<std::string> topLevelBoxes(std::string_view file) {
  std::vector<std::string> types;
  // A box needs its 8 bytes of size and type to be listed. One whose size runs past the end of the
  // file is still listed, and ends the loop.
  for (size_t at = 0; at + 8 <= file.size();) {
    uint64_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<uint8_t>(file[at + i]);
    // A size of 1 says that the real size is in the 8 bytes after the type.
    if (size == 1) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | static_cast<uint8_t>(file[at + i]);
    }
    types.emplace_back(file.substr(at + 4, 4));
    if (size == 0) break;  // to the end of the file
    // A size smaller than the box's own header cannot be stepped over. The empty result makes a
    // comparison fail instead of passing on the boxes found so far.
    if (size < 8) return {};
    at += size;
  }
  return types;
}

// A stream encoded by x264 as the writer takes it: samples (length-prefixed) and the record.
struct Stream {
  std::vector<testsupport::EncodedFrame> frames;  // Annex B, as encoded
  std::vector<std::string> samples;
  std::string avcConfig;
  h264::AVCConfig config;
};

// The units of an Annex B frame after their 4-byte sizes, without the parameter sets and
// delimiters when outOfBand, as WebCodecs' 'avc' format gives them.
std::string sampleOf(std::string_view frame, bool outOfBand) {
  // With outOfBand false the parameter sets stay in the sample, so the file holds them both there
  // and in the record.
  std::string sample;
  for (std::string_view nal : h264::SplitAnnexB(frame)) {
    const int type = h264::NalType(nal);
    if (outOfBand && (type == h264::kNalSps || type == h264::kNalPps || type == h264::kNalAud)) {
      continue;
    }
    // The 4-byte size replaces the start code: a unit of 10 bytes takes 14 in the sample.
    h264::AppendLengthPrefixed(sample, nal, 4);
  }
  return sample;
}

// Supplies the encoded streams and the common ways to write them; the files go into the test's
// temporary directory.
class MP4WriterTest : public testsupport::TempDirTest {
 protected:
  // A failure is recorded with EXPECT, as ASSERT cannot be used in a function that returns a
  // value, and the stream comes back without samples. Callers therefore check samples before they
  // go on. The name keeps two encodes in one test from overwriting each other, and callers decode
  // the source again by that name.
  Stream encode(const std::string& options, const std::string& rate, bool outOfBand,
                int frames = kFrames, const std::string& name = "in") {
    Stream s;
    const std::string path = Path(name + ".h264");
    EXPECT_TRUE(testsupport::EncodeTestPattern(path, "-c:v libx264 " + options, frames, kWidth,
                                               kHeight, rate));
    s.frames = testsupport::ReadFrames(path);
    EXPECT_EQ(s.frames.size(), static_cast<size_t>(frames));
    // The parameter sets are taken from the first frame, so there must be one.
    if (s.frames.empty()) return s;
    platform::Result<h264::AVCConfig> config =
        h264::AVCConfigOf(h264::SplitAnnexB(s.frames[0].data));
    EXPECT_TRUE(config.ok());
    if (!config.ok()) return s;
    s.config = *config;
    s.avcConfig = h264::AVCConfigRecord(*config).value();
    for (const auto& f : s.frames) s.samples.push_back(sampleOf(f.data, outOfBand));
    return s;
  }

  // Leaves the part and the in-band flag at their defaults; tests that need them set them on the
  // returned track.
  static Track track(const Stream& s, media::FrameRate rate) {
    Track t;
    t.width = kWidth;
    t.height = kHeight;
    t.rate = rate;
    t.avcConfig = s.avcConfig;
    return t;
  }

  // Writes the stream's frames in segments that end before each key frame.
  static void writeAll(MP4Writer& writer, const Stream& s) {
    // A failed ASSERT leaves only this function, not the test that called it; writeFile would
    // still go on to Finish.
    for (size_t i = 0; i < s.samples.size(); ++i) {
      // Nothing comes before the first frame, so there is no segment to end there. With key frames
      // at 0, 25 and 50, EndSegment is called before 25 and 50, and Finish closes the third
      // segment.
      if (i > 0 && s.frames[i].key) {
        ASSERT_FALSE(writer.EndSegment());
      }
      ASSERT_FALSE(writer.Write({s.frames[i].key, s.samples[i]}));
    }
  }

  // Writes the stream as an MP4 file at path through output, in the layout that output allows.
  static void writeFile(media::Output& output, const Stream& s, media::FrameRate rate) {
    platform::Result<MP4Writer> writer =
        MP4Writer::Start(output, track(s, rate), LayoutFor(output));
    ASSERT_TRUE(writer.ok()) << writer.error().Text();
    writeAll(*writer, s);
    ASSERT_FALSE(writer->Finish());
  }
};

// Exact frame times: pts * timeBase == frame * den / num, compared in integers.
void expectFrameTimes(const std::vector<std::map<std::string, std::string>>& packets,
                      const std::string& timeBase, media::FrameRate rate,
                      const std::vector<testsupport::EncodedFrame>& frames) {
  int64_t tbNum = 0, tbDen = 0;
  // Both numbers are needed: a time base that did not parse would leave zeros, and the products
  // below would compare equal without proving anything.
  ASSERT_EQ(std::sscanf(timeBase.c_str(), "%ld/%ld", &tbNum, &tbDen), 2) << timeBase;
  ASSERT_EQ(packets.size(), frames.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    const int64_t pts = std::stoll(packets[i].at("pts"));
    // Multiplying crosswise avoids rounding. At 30 frames a second in units of 1/15360 s, frame 2
    // has pts 1024: 1024 * 1 * 30 and 2 * 1 * 15360 are both 30720.
    EXPECT_EQ(pts * tbNum * rate.num, static_cast<int64_t>(i) * rate.den * tbDen);
    // Decoding order is display order, because the streams are encoded without B-frames.
    EXPECT_EQ(packets[i].at("dts"), packets[i].at("pts"));
    // A packet lasts exactly one frame: 512 * 1 * 30 equals 1 * 15360 in the same example.
    EXPECT_EQ(std::stoll(packets[i].at("duration")) * tbNum * rate.num, rate.den * tbDen);
    EXPECT_EQ(packets[i].at("flags").starts_with("K"), frames[i].key);
  }
}

// The three kinds lead LayoutFor to fast start, to the movie at the end and to fragments, in this
// order.
enum class Sink { kReadWriteFile, kWriteOnlyFile, kPipe };

// One run of the layout test. The boxes are a prefix of what the file holds, since a fragmented
// file goes on with a moof and an mdat for later fragments.
struct LayoutCase {
  std::string name;
  Sink sink;
  std::string x264;
  media::FrameRate rate;
  bool outOfBand;
  std::vector<std::string> boxes;  // the first top-level boxes
};

// The x264 options rule out B-frames in one of three ways: the baseline profile has none, -bf 0
// turns them off, and -g 1 leaves only key frames. expectFrameTimes needs this, as it wants dts
// equal to pts. The rates over 1001 give frame times that a rounded time base would miss.
const LayoutCase kLayoutCases[] = {
    {"FastStartBaseline30",
     Sink::kReadWriteFile,
     "-profile:v baseline -g 25",
     {30, 1},
     true,
     {"ftyp", "moov", "free", "mdat"}},
    {"FastStartHigh24000Over1001ParameterSetsInBandToo",
     Sink::kReadWriteFile,
     "-bf 0 -g 20",
     {24000, 1001},
     false,
     {"ftyp", "moov", "free", "mdat"}},
    {"AtTheEndMain25",
     Sink::kWriteOnlyFile,
     "-profile:v main -bf 0 -g 30",
     {25, 1},
     true,
     {"ftyp", "free", "mdat", "moov"}},
    {"AtTheEndEveryFrameAKeyFrame",
     Sink::kWriteOnlyFile,
     "-g 1",
     {30, 1},
     true,
     {"ftyp", "free", "mdat", "moov"}},
    {"FragmentedBaseline30000Over1001",
     Sink::kPipe,
     "-profile:v baseline -g 25",
     {30000, 1001},
     true,
     {"ftyp", "moov", "moof", "mdat", "moof", "mdat"}},
    {"FragmentedHigh444At60",
     Sink::kPipe,
     "-pix_fmt yuv444p -bf 0 -g 40",
     {60, 1},
     true,
     {"ftyp", "moov", "moof", "mdat", "moof", "mdat"}},
};

// Joins the encoding helpers to the parameter, so that one test body serves all the cases.
class MP4LayoutTest : public MP4WriterTest, public testing::WithParamInterface<LayoutCase> {};

// The case's name becomes part of the test's name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Layouts, MP4LayoutTest, testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return info.param.name; });

// Writes the stream to the case's output, then checks the result from the outside in: the order of
// the boxes, the stream's properties, the frame times, the decoded pictures and a seek.
TEST_P(MP4LayoutTest, FilesPlayWithExactTimesAndSeek) {
  const LayoutCase& c = GetParam();
  const Stream s = encode(c.x264, platform::Sprintf("%d/%d", c.rate.num, c.rate.den), c.outOfBand);
  ASSERT_FALSE(s.samples.empty());
  const std::string out = Path("out.mp4");
  if (c.sink == Sink::kPipe) {
    // An output that cannot seek stands for the pipe; its bytes are saved to a file afterwards so
    // that the tools can open them.
    MemoryOutput pipe(false);
    writeFile(pipe, s, c.rate);
    testsupport::WriteFile(out, pipe.bytes());
  } else {
    // The access mode is the only difference between the two file cases: the layout follows from
    // whether the output can be read back.
    const int mode = c.sink == Sink::kReadWriteFile ? O_RDWR : O_WRONLY;
    const int fd = ::open(out.c_str(), mode | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    media::FdOutput output(fd);
    writeFile(output, s, c.rate);
    ::close(fd);
  }
  const std::vector<std::string> boxes = topLevelBoxes(readFile(out));
  // Must stop the test when there are too few boxes, because the next line takes an iterator that
  // many places from the start.
  ASSERT_GE(boxes.size(), c.boxes.size());
  EXPECT_EQ(std::vector(boxes.begin(), boxes.begin() + c.boxes.size()), c.boxes);

  // With -count_frames the frames are really decoded and counted, so nb_read_frames does not
  // depend on what the header claims.
  const auto stream = testsupport::Probe(
      out, "stream=codec_name,codec_tag_string,width,height,time_base,duration_ts,nb_read_frames",
      "-count_frames");
  ASSERT_EQ(stream.size(), 1u);
  const std::map<std::string, std::string> want = {{"codec_name", "h264"},
                                                   {"codec_tag_string", "avc1"},
                                                   {"width", std::to_string(kWidth)},
                                                   {"height", std::to_string(kHeight)},
                                                   {"nb_read_frames", std::to_string(kFrames)}};
  for (const auto& [key, value] : want) EXPECT_EQ(stream[0].at(key), value) << key;
  expectFrameTimes(testsupport::Probe(out, "packet=pts,dts,duration,flags"),
                   stream[0].at("time_base"), c.rate, s.frames);
  // A pipe's movie header goes out before the number of frames is known, so the total duration is
  // compared for the two file layouts only.
  if (c.sink != Sink::kPipe) {
    int64_t tbNum = 0, tbDen = 0;
    std::sscanf(stream[0].at("time_base").c_str(), "%ld/%ld", &tbNum, &tbDen);
    // At 30 frames a second in units of 1/15360 s the duration is 38400: 38400 * 1 * 30 and 75 * 1
    // * 15360 are both 1152000.
    EXPECT_EQ(std::stoll(stream[0].at("duration_ts")) * tbNum * c.rate.num,
              kFrames * c.rate.den * tbDen);
  }

  const std::string source = testsupport::Decode(Path("in.h264"));
  ASSERT_FALSE(source.empty());
  // Comparing inside EXPECT_TRUE keeps megabytes of raw picture out of the failure message, where
  // EXPECT_EQ would print them.
  EXPECT_TRUE(testsupport::Decode(out) == source) << "decoded pictures differ";
  // Raw pictures all have the same size, so frame n starts at n * picture in the decoded source.
  const size_t picture = source.size() / kFrames;
  // Frame 60's time, exact in six decimals at these rates.
  const std::string at60 = "-ss " + std::to_string(60.0 * c.rate.den / c.rate.num);
  // With a key frame every 25 frames the seek has to start at 50 and decode on to 60, which fails
  // if the file marks the wrong samples as key frames. With one every 20 or 30, frame 60 is itself
  // a key frame.
  EXPECT_TRUE(testsupport::Decode(out, at60, "-frames:v 1") == source.substr(60 * picture, picture))
      << "the picture after seeking to frame 60 differs";
}

// Samples that name their frames (a part of a longer video, with frames missing inside it) start
// at their first frame's time and last until the next one's, the last until the end given, in
// every layout; the file names the part it holds.
TEST_F(MP4WriterTest, SamplesThatNameTheirFramesKeepTheirTimes) {
  // Ten frames with a key frame every five give key samples 0 and 5, which are later named 30 and
  // 38.
  const Stream s = encode("-profile:v baseline -g 5", "10", true, 10);
  ASSERT_EQ(s.samples.size(), 10u);
  // Frames 30 to 44 in two segments of five; 32 is missing inside the first, 36 and 37 where it
  // ends, 43 and 44 at the end.
  const std::vector<int64_t> frames = {30, 31, 33, 34, 35, 38, 39, 40, 41, 42};
  // The part covers frames 30 to 44, so its end is 45. At 10 frames a second that is 3.0 s to 4.5
  // s.
  const media::FrameRange part{30, 15};
  for (Sink sink : {Sink::kReadWriteFile, Sink::kWriteOnlyFile, Sink::kPipe}) {
    SCOPED_TRACE(static_cast<int>(sink));
    // The first flag lets the output seek and the second lets it be read back; together they
    // choose the layout under test.
    MemoryOutput output(sink != Sink::kPipe, sink == Sink::kReadWriteFile);
    Track t = track(s, {10, 1});
    t.part = part;
    platform::Result<MP4Writer> writer = MP4Writer::Start(output, t, LayoutFor(output));
    ASSERT_TRUE(writer.ok()) << writer.error().Text();
    for (size_t i = 0; i < frames.size(); ++i) {
      // The key flags belong to the encoded samples, not to the frame numbers: the second segment
      // starts at sample 5, which is frame 38.
      if (i > 0 && s.frames[i].key) {
        ASSERT_FALSE(writer->EndSegment());
      }
      ASSERT_FALSE(writer->Write({s.frames[i].key, s.samples[i], frames[i]}));
    }
    // Frame 42 has just been written, and frame numbers must rise. The packet count below shows
    // that the refused sample left nothing in the file.
    EXPECT_TRUE(writer->Write({false, s.samples[0], frames.back()})) << "a frame again";
    // The end given here is what the last sample's length comes from: frame 42 lasts until 45,
    // three frames.
    ASSERT_FALSE(writer->Finish(part.End()));
    const std::string out = Path("part.mp4");
    testsupport::WriteFile(out, output.bytes());

    // The part is looked for as this tag followed by its first frame and its count, 30 and 15, in
    // 8 bytes each.
    std::string named = "ovkp";
    for (int64_t n : {part.first, part.count}) internal::AppendNumber(named, n, 8);
    EXPECT_NE(output.bytes().find(named), std::string::npos);
    const auto packets = testsupport::Probe(out, "packet=pts_time,duration_time,flags");
    ASSERT_EQ(packets.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      // One division and one remainder give the exact text at 10 frames a second: frame 38 becomes
      // "3.800000".
      EXPECT_EQ(packets[i].at("pts_time"),
                platform::Sprintf("%d.%d00000", frames[i] / 10, frames[i] % 10));
      EXPECT_EQ(packets[i].at("flags").starts_with("K"), s.frames[i].key);
      // Times after a missing frame in a fragment come from the samples' own durations; in a
      // complete file the sample before it lasts until the next (the demuxer takes the last
      // sample's duration from the others').
      if (sink != Sink::kPipe && i + 1 < frames.size()) {
        // Frame 31 lasts until 33 and so "0.200000"; frame 35 lasts across the segment's end until
        // 38 and so "0.300000". The format holds for gaps below ten frames.
        EXPECT_EQ(packets[i].at("duration_time"),
                  platform::Sprintf("0.%d00000", frames[i + 1] - frames[i]));
      }
    }
    if (sink != Sink::kPipe) {
      // The media lasts from frame 30 to the end of the part, after an empty edit of 3 s.
      EXPECT_EQ(testsupport::Probe(out, "stream=start_time,duration")[0],
                (std::map<std::string, std::string>{{"start_time", "3.000000"},
                                                    {"duration", "1.500000"}}));
      // The container's duration counts the empty edit as well: 3 s before the part and 1.5 s of
      // media.
      EXPECT_EQ(testsupport::Probe(out, "format=duration")[0].at("duration"), "4.500000");
    }
  }
}

// One thread plays the writer and watches the reader, so the order matters: start ffprobe, open
// the FIFO, write one segment, wait for its frames, then write the rest.
TEST_F(MP4WriterTest, AFragmentedFileIsReadWhileItIsWritten) {
  const Stream s = encode("-profile:v baseline -g 25", "30", true);
  ASSERT_EQ(s.samples.size(), static_cast<size_t>(kFrames));
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader must be started before the FIFO is opened for writing. stdbuf makes it print line
  // by line; into a pipe its output would otherwise be held in a block buffer, and 25 short lines
  // might not show up before it exits.
  FILE* probe = ::popen(
      ("stdbuf -oL ffprobe -v error -show_entries frame=pts,key_frame -of csv '" + fifo + "'")
          .c_str(),
      "r");
  ASSERT_NE(probe, nullptr);
  // Blocks until ffprobe has opened the other end.
  const int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  media::FdOutput output(fd);
  platform::Result<MP4Writer> writer =
      MP4Writer::Start(output, track(s, {30, 1}), LayoutFor(output));
  ASSERT_TRUE(writer.ok()) << writer.error().Text();
  // The first segment, frames 0 to 24: ffprobe decodes all of them before anything follows.
  for (size_t i = 0; i < 25; ++i) ASSERT_FALSE(writer->Write({s.frames[i].key, s.samples[i]}));
  // Samples of a fragment are held until it ends, so without this call the reader would have
  // nothing to decode.
  ASSERT_FALSE(writer->EndSegment());
  std::vector<std::string> early;
  std::string pending;
  // Nothing more is written while waiting, so a reader that needs the next segment would wait
  // forever; the deadline turns that into a failed check.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (early.size() < 25 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{.fd = ::fileno(probe), .events = POLLIN, .revents = 0};
    // The short timeout brings the loop back to its deadline when no output comes.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(p.fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, n);
    // Takes out whole lines only. An unfinished line stays in pending and is completed by what is
    // read after the writer has finished.
    for (size_t eol; (eol = pending.find('\n')) != pending.npos; pending.erase(0, eol + 1)) {
      if (pending.starts_with("frame,")) early.push_back(pending.substr(0, eol));
    }
  }
  EXPECT_EQ(early.size(), 25u) << "frames decoded before the second segment";
  for (size_t i = 25; i < s.samples.size(); ++i) {
    if (s.frames[i].key) {
      ASSERT_FALSE(writer->EndSegment());
    }
    ASSERT_FALSE(writer->Write({s.frames[i].key, s.samples[i]}));
  }
  ASSERT_FALSE(writer->Finish());
  ::close(fd);
  std::string rest;
  char buf[4096];
  // Reads until ffprobe closes its output, which needs the end of the FIFO; that is why fd is
  // closed before this.
  for (ssize_t n; (n = ::read(::fileno(probe), buf, sizeof buf)) > 0;) rest.append(buf, n);
  EXPECT_EQ(::pclose(probe), 0);
  pending += rest;
  // The early frames were removed from pending, so adding the two counts does not count a frame
  // twice.
  size_t frames = early.size();
  for (size_t at = 0; (at = pending.find("frame,", at)) != pending.npos; ++at) ++frames;
  EXPECT_EQ(frames, static_cast<size_t>(kFrames));
  for (size_t i = 0; i < early.size(); ++i) {
    // ffprobe prints the key flag, then the time: frame i at i * 512 of 15360 units a second,
    // exactly i / 30 seconds.
    EXPECT_TRUE(early[i].starts_with(platform::Sprintf("frame,%d,%d", i == 0 ? 1 : 0, i * 512)))
        << early[i];
  }
}

// A track and samples for tests of the file's structure: the record of a Baseline SPS and PPS,
// and samples of one unit each.
Track syntheticTrack() {
  // No test decodes pictures from this track; they look at boxes, sizes and refusals, so the sets
  // need only be good enough for the record.
  h264::AVCConfig config;
  config.sps = {"\x67\x42\xc0\x1e\xd9"s};
  config.pps = {"\x68\xce\x3c\x80"s};
  Track t;
  t.width = kWidth;
  t.height = kHeight;
  t.rate = {30, 1};
  t.avcConfig = h264::AVCConfigRecord(config).value();
  return t;
}

// The samples that the reader finds in a file.
uint64_t samplesIn(std::string_view file) {
  BytesSource source(file);
  platform::Result<MP4Track> track = ReadMP4(source);
  EXPECT_TRUE(track.ok()) << track.error().Text();
  // A file that cannot be read counts as 0 samples, so a caller's comparison fails too instead of
  // using a missing track.
  return track.ok() ? track->samples.size() : 0;
}

// The size is the whole sample's, prefix included: 100 gives a 4-byte size, one header byte and 95
// fillers. It must be at least 5, or the unsigned subtraction wraps. The header byte is the same
// for all samples; whether one is a key frame is up to the flag passed to Write.
std::string sample(size_t size) {
  std::string out;
  h264::AppendLengthPrefixed(out, "\x65" + std::string(size - 5, 'x'), 4);
  return out;
}

// The cases with a bad track use the fragmented layout, which a pipe can take, so the track alone
// is the reason for the refusal. A refusal must come before the first append, hence the check for
// empty output.
TEST(MP4Writer, StartRefusesLayoutsTheOutputCannotTakeAndBadTracks) {
  struct Case {
    std::string name;
    Layout layout;
    bool seekable, readable;
    void (*change)(Track&);
  } cases[] = {
      {"fast start on a write-only file", Layout::kFastStart, true, false, [](Track&) {}},
      {"fast start on a pipe", Layout::kFastStart, false, false, [](Track&) {}},
      {"at the end on a pipe", Layout::kMovieAtEnd, false, false, [](Track&) {}},
      {"no width", Layout::kFragmented, false, false, [](Track& t) { t.width = 0; }},
      {"too high", Layout::kFragmented, false, false, [](Track& t) { t.height = 70000; }},
      {"no record", Layout::kFragmented, false, false, [](Track& t) { t.avcConfig.clear(); }},
      {"no rate", Layout::kFragmented, false, false, [](Track& t) { t.rate = {}; }},
      {"rate too fine", Layout::kFragmented, false, false,
       [](Track& t) {
         // This is 4294967296, one more than the largest number that 32 bits hold.
         t.rate = {1, int64_t{1} << 32};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Track track = syntheticTrack();
    c.change(track);
    MemoryOutput output(c.seekable, c.readable);
    EXPECT_FALSE(MP4Writer::Start(output, track, c.layout).ok());
    EXPECT_TRUE(output.bytes().empty());
  }
}

// Fragments need only appends, so they are what is left for an output that cannot seek.
TEST(MP4Writer, LayoutForFollowsWhatTheOutputAllows) {
  EXPECT_EQ(LayoutFor(MemoryOutput(true, true)), Layout::kFastStart);
  EXPECT_EQ(LayoutFor(MemoryOutput(true, false)), Layout::kMovieAtEnd);
  EXPECT_EQ(LayoutFor(MemoryOutput(false)), Layout::kFragmented);
}

// A refused sample must leave the writer as it was: the byte count stands still, Finish succeeds,
// and the file holds just the good sample.
TEST(MP4Writer, RefusesSamplesItCannotStoreAndKeepsNothingOfThem) {
  const std::string good = sample(100);
  // The bad data fail in different ways. A start code reads as a size of 1, which takes one byte
  // and leaves "xyz", too short for another size. The sample cut to 50 bytes announces a unit of
  // 96 with only 46 left.
  struct Case {
    std::string name;
    bool endSegment;  // before the sample
    Sample bad;
  } cases[] = {
      {"empty", false, {true, ""}},
      {"not length-prefixed", false, {true, "\0\0\0\1\x65xyz"s}},
      {"a size past the end", false, {true, good.substr(0, 50)}},
      {"no key frame where a segment starts", true, {false, good}},
  };
  for (Layout layout : {Layout::kFastStart, Layout::kMovieAtEnd, Layout::kFragmented}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " in layout " + std::to_string(static_cast<int>(layout)));
      MemoryOutput output(layout != Layout::kFragmented, layout == Layout::kFastStart);
      platform::Result<MP4Writer> writer = MP4Writer::Start(output, syntheticTrack(), layout);
      ASSERT_TRUE(writer.ok());
      ASSERT_FALSE(writer->Write({true, good}));
      // The good sample is already in, so a refusal after this is about the start of a segment,
      // not the start of the file. Finish must then cope with a segment that stayed empty.
      if (c.endSegment) {
        ASSERT_FALSE(writer->EndSegment());
      }
      const uint64_t before = writer->BytesWritten();
      EXPECT_TRUE(writer->Write(c.bad));
      EXPECT_EQ(writer->BytesWritten(), before);
      ASSERT_FALSE(writer->Finish());
      EXPECT_EQ(samplesIn(output.bytes()), 1u);
    }
  }
}

// The refused first sample does not spoil the writer, which takes a key frame next. Once finished,
// it refuses both another sample and a second Finish.
TEST(MP4Writer, TheFirstSampleMustBeAKeyFrameAndNothingFollowsTheEnd) {
  MemoryOutput output(false);
  platform::Result<MP4Writer> writer =
      MP4Writer::Start(output, syntheticTrack(), Layout::kFragmented);
  ASSERT_TRUE(writer.ok());
  EXPECT_TRUE(writer->Write({false, sample(10)}));
  EXPECT_FALSE(writer->Write({true, sample(10)}));
  EXPECT_FALSE(writer->Write({false, sample(10)}));
  EXPECT_FALSE(writer->Finish());
  EXPECT_TRUE(writer->Write({true, sample(10)}));
  EXPECT_TRUE(writer->Finish());
}

// When the error shows up depends on the layout: with the movie at the end a sample goes straight
// to the output, while a fragment's samples wait in memory until it ends.
TEST(MP4Writer, AFailingOutputFailsTheWrite) {
  MemoryOutput file(true);
  platform::Result<MP4Writer> writer =
      MP4Writer::Start(file, syntheticTrack(), Layout::kMovieAtEnd);
  ASSERT_TRUE(writer.ok());
  file.FailFrom(1);
  EXPECT_TRUE(writer->Write({true, sample(10)}));
  MemoryOutput pipe(false);
  writer = MP4Writer::Start(pipe, syntheticTrack(), Layout::kFragmented);
  ASSERT_TRUE(writer.ok());
  pipe.FailFrom(1);
  EXPECT_FALSE(writer->Write({true, sample(10)})) << "held for its fragment";
  EXPECT_TRUE(writer->EndSegment());
}

TEST(MP4Writer, AFragmentEndsOnItsOwnWhenItsSamplesReachTheBound) {
  MemoryOutput output(false);
  platform::Result<MP4Writer> writer =
      MP4Writer::Start(output, syntheticTrack(), Layout::kFragmented);
  ASSERT_TRUE(writer.ok());
  // Exactly 1 MiB with its prefix, so the number of samples that reach the bound comes from a
  // plain division.
  const std::string big = sample(1 << 20);
  const size_t before = output.bytes().size();
  // Stops one sample short of the bound; the write after the loop is the one that reaches it.
  for (size_t i = 0; i < kMaxFragmentBytes / big.size() - 1; ++i) {
    ASSERT_FALSE(writer->Write({i == 0, big}));
  }
  EXPECT_EQ(output.bytes().size(), before) << "a fragment below the bound is held";
  ASSERT_FALSE(writer->Write({false, big}));
  EXPECT_EQ(topLevelBoxes(output.bytes()),
            (std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}));
  // The next fragment goes on without a key frame: it is no segment's start.
  ASSERT_FALSE(writer->Write({false, big}));
  ASSERT_FALSE(writer->Finish());
  // The header's ftyp and moov, then a moof and an mdat for each of the two fragments.
  EXPECT_EQ(topLevelBoxes(output.bytes()).size(), 6u);
}

// A seekable output that keeps only its small appends (the boxes) and counts the bytes of the
// others (the samples), so that a file of more than 4 GiB can be written in a test.
class SparseOutput : public media::Output {
 public:
  // The size grows for dropped bytes too, so the keys in pieces_ are true file offsets.
  platform::Error Append(std::string_view bytes) override {
    if (bytes.size() < kKept) pieces_[size_] = std::string(bytes);
    size_ += bytes.size();
    return platform::Error();
  }
  platform::Error Overwrite(uint64_t offset, std::string_view bytes) override {
    // upper_bound finds the first piece that starts after the offset; the one before it is the
    // only piece that can contain it. If there is none before, the offset lies in bytes that were
    // not kept.
    auto piece = pieces_.upper_bound(offset);
    if (piece == pieces_.begin()) return platform::Error::New("overwrite of a sample");
    --piece;
    if (offset + bytes.size() > piece->first + piece->second.size()) {
      return platform::Error::New("overwrite beyond a box");
    }
    // Replaces as many bytes as it removes, so the piece keeps its length and the offsets of the
    // others still hold.
    piece->second.replace(offset - piece->first, bytes.size(), bytes);
    return platform::Error();
  }
  bool Seekable() const override { return true; }

  const std::map<uint64_t, std::string>& pieces() const { return pieces_; }

 private:
  static constexpr size_t kKept = 1 << 20;
  std::map<uint64_t, std::string> pieces_;  // by offset
  uint64_t size_ = 0;
};

// Until it is finished, a fast-start file is a fragmented one: cut short there (a kill, a full
// disk), it holds every segment written; finished, it is a complete file of every sample.
TEST(MP4Writer, AFastStartFileCutShortHoldsTheSegmentsWritten) {
  MemoryOutput output(true, true);
  platform::Result<MP4Writer> writer =
      MP4Writer::Start(output, syntheticTrack(), Layout::kFastStart);
  ASSERT_TRUE(writer.ok());
  for (int i = 0; i < 9; ++i) {
    // Ends a segment before samples 3 and 6, so two segments of three are out and the last three
    // samples are held when the copy is taken.
    if (i > 0 && i % 3 == 0) ASSERT_FALSE(writer->EndSegment());
    ASSERT_FALSE(writer->Write({i % 3 == 0, sample(100 + i)}));
  }
  const std::string cut = output.bytes();  // the third segment is still held
  BytesSource cutSource(cut);
  platform::Result<MP4Track> held = ReadMP4(cutSource);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  EXPECT_TRUE(held->fragmented);
  EXPECT_EQ(held->samples.size(), 6u);

  ASSERT_FALSE(writer->Finish());
  BytesSource source(output.bytes());
  platform::Result<MP4Track> whole = ReadMP4(source);
  ASSERT_TRUE(whole.ok()) << whole.error().Text();
  EXPECT_FALSE(whole->fragmented);
  ASSERT_EQ(whole->samples.size(), 9u);
  std::string payload;
  for (size_t i = 0; i < 9; ++i) {
    // The samples have different lengths, 100 to 108 bytes, so a wrong offset, size or order shows
    // in the comparison.
    ASSERT_FALSE(ReadSample(source, whole->samples[i], payload));
    EXPECT_EQ(payload, sample(100 + i)) << i;
  }
  EXPECT_EQ(output.bytes().find("moof"), std::string::npos) << "no fragment is left";
}

TEST(MP4Writer, MediaDataOfMoreThan4GiBGetsA64BitSizeAndChunkOffsets) {
  SparseOutput output;
  platform::Result<MP4Writer> writer =
      MP4Writer::Start(output, syntheticTrack(), Layout::kMovieAtEnd);
  ASSERT_TRUE(writer.ok());
  // 16 MiB, far above the size that SparseOutput keeps, so only the boxes stay in memory.
  const std::string big = sample(16 << 20);
  constexpr size_t kSamples = 257;  // 4112 MiB
  for (size_t i = 0; i < kSamples; ++i) ASSERT_FALSE(writer->Write({true, big}));
  ASSERT_FALSE(writer->Finish());
  // The header and the movie must each arrive in a single append for this to hold; the checks
  // below take the first piece as one and the last as the other.
  ASSERT_EQ(output.pieces().size(), 2u);
  const std::string& head = output.pieces().begin()->second;
  const std::string& movie = output.pieces().rbegin()->second;
  const uint64_t movieAt = output.pieces().rbegin()->first;
  EXPECT_EQ(topLevelBoxes(head).front(), "ftyp");
  // The type stands 4 bytes into its box, after the 32-bit size.
  const size_t dataAt = head.find("mdat") - 4;
  EXPECT_EQ(head.substr(dataAt, 8), "\0\0\0\1mdat"s) << "a 64-bit size";
  uint64_t size = 0;
  for (int i = 8; i < 16; ++i) size = size << 8 | static_cast<uint8_t>(head[dataAt + i]);
  // The size covers the 16-byte header and all the samples, so the movie starts exactly where the
  // media data ends.
  EXPECT_EQ(size, movieAt - dataAt);
  EXPECT_EQ(head.size(), dataAt + 16);
  const size_t offsets = movie.find("co64");
  ASSERT_NE(offsets, std::string::npos);
  EXPECT_EQ(movie.find("stco"), std::string::npos);
  // Counted from the type, the entries start after 12 bytes: the type, the version with flags, and
  // the count. The last one, 256, is at 12 + 2048 and must be 4 GiB past the first, more than 32
  // bits can hold.
  for (size_t i : {size_t{0}, kSamples - 1}) {
    uint64_t offset = 0;
    for (int b = 0; b < 8; ++b)
      offset = offset << 8 | static_cast<uint8_t>(movie[offsets + 12 + 8 * i + b]);
    EXPECT_EQ(offset, dataAt + 16 + i * big.size()) << i;
  }
}

TEST_F(MP4WriterTest, ALaterSegmentsOwnParameterSetsGoInBand) {
  // Two encoders of the same video with other settings: the second's picture parameter sets
  // differ, so its key frame carries them and the track becomes 'avc3'.
  const Stream a = encode("-profile:v main -bf 0 -g 25", "30", true, 25, "a");
  // Turning the arithmetic coder off changes a flag in the picture parameter set. The trim makes
  // this encode carry on at frame 25, where the first one stops.
  const Stream b =
      encode("-profile:v main -bf 0 -g 25 -coder 0 -vf trim=start_frame=25", "30", true, 25, "b");
  // True here means that the sets differ; with equal sets the test would prove nothing.
  ASSERT_TRUE(h264::SameParameterSets(a.config, b.config));
  const std::string source =
      testsupport::Decode(Path("a.h264")) + testsupport::Decode(Path("b.h264"));
  for (Layout layout : {Layout::kFastStart, Layout::kMovieAtEnd, Layout::kFragmented}) {
    SCOPED_TRACE(static_cast<int>(layout));
    const bool fragmented = layout == Layout::kFragmented;
    MemoryOutput output(!fragmented, layout == Layout::kFastStart);
    Track t = track(a, {30, 1});
    // A fragmented file must announce in-band sets at the start, because its header is out before
    // the second encode is known. The other layouts write their final movie at the end and can
    // change until then.
    t.inBandParameterSets = fragmented;
    platform::Result<MP4Writer> writer = MP4Writer::Start(output, t, layout);
    ASSERT_TRUE(writer.ok());
    writeAll(*writer, a);
    ASSERT_FALSE(writer->EndSegment());
    // Comes between the segments: after the first has ended and before the key frame that carries
    // its own sets.
    ASSERT_FALSE(writer->UseInBandParameterSets());
    for (size_t i = 0; i < b.samples.size(); ++i) {
      // Only the first sample of the second stream gets the sets; the samples after it rely on
      // them.
      const std::string data =
          i == 0 ? h264::WithParameterSets(b.config, b.samples[0]).value() : b.samples[i];
      ASSERT_FALSE(writer->Write({b.frames[i].key, data}));
    }
    ASSERT_FALSE(writer->Finish());
    const std::string out = Path("out.mp4");
    testsupport::WriteFile(out, output.bytes());
    EXPECT_EQ(testsupport::Probe(out, "stream=codec_tag_string")[0]["codec_tag_string"], "avc3");
    EXPECT_TRUE(testsupport::Decode(out) == source) << "decoded pictures differ";
  }
}

TEST(MP4Writer, AFragmentedFileCannotTurnToInBandParameterSetsOnceItsHeaderIsOut) {
  MemoryOutput output(false);
  platform::Result<MP4Writer> writer =
      MP4Writer::Start(output, syntheticTrack(), Layout::kFragmented);
  ASSERT_TRUE(writer.ok());
  // The header already written describes a track without in-band sets. A track that was started
  // with them has nothing to change, so the same call succeeds below.
  EXPECT_TRUE(writer->UseInBandParameterSets());
  Track inBand = syntheticTrack();
  inBand.inBandParameterSets = true;
  platform::Result<MP4Writer> started = MP4Writer::Start(output, inBand, Layout::kFragmented);
  ASSERT_TRUE(started.ok());
  EXPECT_FALSE(started->UseInBandParameterSets());
}

}  // namespace
}  // namespace tavrel::encoder::mp4
