/*
 * Tests the join of WebM parts from end to end. One VP9 stream, encoded by ffmpeg on first use, is
 * shared through source(); a PartSpec says which of its frames a part takes and what is altered,
 * and partBytes writes that part with the WebM writer. The joined bytes are dumped and compared
 * with the source's frames, or the error's text with the exact words expected. As times, key flags
 * and payloads derive from the same frame numbers, a frame in the wrong place shows up as surely
 * as a damaged one.
 */
#include "encoder/join/join.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/resource.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "encoder/media/internal/memory_output.h"
#include "encoder/webm/file_frames.h"
#include "encoder/webm/internal/webm_dump.h"
#include "encoder/webm/writer.h"
#include "platform/os/file.h"
#include "platform/text/format.h"
#include "tests/support/media.h"
#include "tests/support/temp_dir_test.h"

namespace tavrel::encoder::join {
namespace {

using media::internal::MemoryOutput;
using platform::Error;
using webm::internal::DumpedWebM;
using webm::internal::DumpWebM;

// The usual parts start at frames 0, 30 and 60 and must each begin with a key frame, so kKeyEvery
// has to divide 30. These values give nine key frames.
constexpr int kFrames = 90;
constexpr int kKeyEvery = 10;
constexpr media::FrameRate kRate30{30, 1};

struct SourceFrame {
  bool key = false;
  std::string payload;
};

// A real VP9 stream, made once by ffmpeg: kFrames frames of 64x48 at 30 fps, a key frame every
// kKeyEvery.
struct Source {
  std::string path;
  webm::WebMHeader header;
  std::vector<SourceFrame> frames;
};

// Both statics are made on the first call, the directory before the Source whose file lies in it;
// statics are destroyed in reverse order, so the directory goes last. A failure to encode is
// reported in whichever test calls this first.
const Source& source() {
  static const platform::os::TempDir dir =
      std::move(platform::os::TempDir::Make(platform::os::DefaultTempDir(), "join_test.").value());
  static const Source source = [] {
    Source s;
    s.path = dir.path() + "/source.webm";
    // The echo runs only when ffmpeg succeeds, so its output stands for the exit status. Equal -g
    // and -keyint_min hold the key frames at a fixed distance, which the loop over the frames
    // below confirms.
    EXPECT_EQ(testsupport::CommandOutput(platform::Sprintf(
                  "ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=30 -frames:v %d "
                  "-c:v libvpx-vp9 -g %d -keyint_min %d -deadline realtime -cpu-used 8 '%s' "
                  "&& echo ok",
                  kFrames, kKeyEvery, kKeyEvery, s.path)),
              "ok\n");
    platform::Result<platform::os::File> file = platform::os::OpenFile(s.path, O_RDONLY);
    EXPECT_TRUE(file.ok());
    // An Error converts to true when it is a failure, so EXPECT_FALSE means success here and in
    // the tests below, and a callback returns Error() to let the reading go on.
    EXPECT_FALSE(webm::ReadWebMFile(
        file->fd(), webm::Payloads::kRead,
        {.header = [&](const webm::WebMHeader& h) { return s.header = h, Error(); },
         .frame =
             [&](const webm::WebMFrame& f) {
               s.frames.push_back({f.key, std::string(f.payload)});
               return Error();
             }}));
    EXPECT_EQ(s.frames.size(), size_t{kFrames});
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(s.frames[i].key, i % kKeyEvery == 0) << i;
    return s;
  }();
  return source;
}

// A part as our encoder writes one: count source frames from `from` on, frame i of the part at
// the time of frame number + i.
class PartSpec {
 public:
  // number starts equal to from, which leaves the source frames at their own times. Number(n)
  // moves the times without changing which frames are taken, and so makes gaps and overlaps:
  // PartSpec(60).Number(61) holds source frames 60 to 89, timed as frames 61 to 90.
  explicit PartSpec(int from) : from(from), number(from) {}
  PartSpec& Count(int n) { return count = n, *this; }
  PartSpec& Number(int64_t n) { return number = n, *this; }
  PartSpec& Rate(media::FrameRate r) { return rate = r, *this; }
  PartSpec& Change(std::function<void(webm::WebMHeader&)> f) { return change = f, *this; }
  PartSpec& ShiftSecondMs(int64_t ms) { return shiftMs = ms, *this; }
  PartSpec& Alpha(bool a = true) { return alpha = a, *this; }
  PartSpec& Declare(media::FrameRange r) { return declared = r, *this; }

  int from;
  int count = 30;
  int64_t number;
  media::FrameRate rate{30, 1};
  std::function<void(webm::WebMHeader&)> change;  // to the header
  int64_t shiftMs = 0;                            // added to the second frame's time
  bool alpha = false;                             // frames carry an alpha plane
  std::optional<media::FrameRange> declared;      // the part the file says it is
};

// Differs for each source frame, so that an addition that ends up with another frame is noticed.
// It is plain text and not a picture; the tests that use it compare bytes and decode nothing.
std::string alphaOf(int i) { return "alpha of frame " + std::to_string(i); }

// Starts from the source's own header and puts the spec's fields over it. change runs after them
// and can override what they set, as the case without a frame rate does when it zeroes the default
// duration.
std::string partBytes(const PartSpec& spec, bool seekable = true) {
  webm::WebMHeader header = source().header;
  header.defaultDurationNs = spec.rate.PeriodNs();
  header.alpha = spec.alpha;
  header.part = spec.declared;
  if (spec.change) spec.change(header);
  MemoryOutput out(seekable);
  platform::Result<webm::WebMWriter> writer = webm::WebMWriter::Start(out, header);
  EXPECT_TRUE(writer.ok());
  const int64_t number = spec.number;
  for (int i = 0; i < spec.count; ++i) {
    const SourceFrame& f = source().frames[spec.from + i];
    const std::string alpha = alphaOf(spec.from + i);
    const webm::WebMBlockAddition additions[] = {{1, alpha}};
    // The shift spares the first frame, so the part still starts where it should and only its
    // second time is off the rate: at 30 fps frame 31 belongs at 1033 ms, and a shift of 1 puts it
    // at 1034 ms.
    const int64_t timeMs = spec.rate.FrameTimeMs(number + i) + (i == 1 ? spec.shiftMs : 0);
    EXPECT_FALSE(writer->Write(
        {timeMs, f.key, f.payload,
         spec.alpha ? std::span(additions) : std::span<const webm::WebMBlockAddition>()}));
  }
  // The duration counts from time zero, not from the part's start: 30 frames from number 60 at 30
  // fps end at 3000 ms.
  EXPECT_FALSE(writer->Finish(spec.rate.DurationMs(number + spec.count)));
  return out.bytes();
}

// With hashes, a mismatch prints two numbers instead of two binary payloads.
size_t hash(std::string_view bytes) { return std::hash<std::string_view>()(bytes); }

// Decodes one picture and returns ffmpeg's digest of it, so that two ways of reaching a frame can
// be compared. Callers must rule out an empty text first, as two empty results would compare
// equal.
std::string decodedMd5(const std::string& args) {
  return testsupport::CommandOutput("ffmpeg -v error " + args + " -frames:v 1 -f md5 -");
}

class JoinTest : public testsupport::TempDirTest {
 protected:
  // Writes the part and returns its path.
  std::string Part(const std::string& name, const PartSpec& spec) {
    testsupport::WriteFile(Path(name), partBytes(spec));
    return Path(name);
  }
  // The three parts a, b and c of the source, given c, a, b.
  std::vector<std::string> ThreeParts(media::FrameRate rate, bool alpha = false) {
    // A join that kept the order of its arguments would put frame 60 first and fail in
    // expectSourceFrames.
    return {Part("c.webm", PartSpec(60).Rate(rate).Alpha(alpha)),
            Part("a.webm", PartSpec(0).Rate(rate).Alpha(alpha)),
            Part("b.webm", PartSpec(30).Rate(rate).Alpha(alpha))};
  }
  // A file that cannot be read is recorded as a failure and read as empty, so the caller's later
  // checks still run.
  std::string Read(const std::string& path) {
    platform::Result<std::string> bytes = platform::os::ReadFile(path);
    EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
    return bytes.ok() ? *bytes : "";
  }
};

// An ASSERT in a helper returns from the helper alone: after a wrong count the calling test goes
// on with its own checks. The count is asserted because the loop indexes the frames by it.
void expectSourceFrames(const DumpedWebM& out, media::FrameRate rate, bool alpha) {
  ASSERT_EQ(out.frames.size(), size_t{kFrames});
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    EXPECT_EQ(out.frames[i].timeMs, rate.FrameTimeMs(i));
    EXPECT_EQ(out.frames[i].key, source().frames[i].key);
    EXPECT_EQ(hash(out.frames[i].payload), hash(source().frames[i].payload));
    ASSERT_EQ(out.frames[i].additions.size(), alpha ? 1u : 0u);
    if (alpha) {
      EXPECT_EQ(out.frames[i].additions[0].second, alphaOf(i));
    }
  }
}

// The payloads are the same at each rate and only the times differ. At 25 fps the frame times are
// whole milliseconds, 40 apart; at 30 fps they are rounded, down for frame 31 (1033 ms) and up for
// frame 59 (1967 ms), so frames numbered from rounded times are covered too.
TEST_F(JoinTest, FramesPassByteForByteInTheOrderOfTheirFirstTimes) {
  for (media::FrameRate rate : {media::FrameRate{30, 1}, media::FrameRate{25, 1},
                                media::FrameRate{30000, 1001}, media::FrameRate{60000, 1001}}) {
    SCOPED_TRACE(media::FrameRateText(rate));
    ASSERT_FALSE(JoinPartsToFile(ThreeParts(rate), Path("out.webm")));
    const std::string joined = Read(Path("out.webm"));
    const DumpedWebM out = DumpWebM(joined);
    EXPECT_EQ(out.parseStatus, 0);
    expectSourceFrames(out, rate, false);
    EXPECT_EQ(out.defaultDurationNs, rate.PeriodNs());
    EXPECT_EQ(out.durationMs, rate.DurationMs(kFrames));
    EXPECT_TRUE(out.segmentSizeKnown);
    EXPECT_EQ(out.seekEntries, 3u);
    ASSERT_EQ(out.cues.size(), size_t{kFrames / kKeyEvery});
    // Each key frame opens a cluster and has a cue that points at it: cue k carries the time of
    // frame 10k and the position of cluster k, whose first frame is 10k.
    for (size_t k = 0; k < out.cues.size(); ++k) {
      EXPECT_EQ(out.cues[k].first, rate.FrameTimeMs(k * kKeyEvery));
      EXPECT_EQ(out.cues[k].second, out.clusters[k].position);
      EXPECT_EQ(out.clusters[k].firstFrame, k * kKeyEvery);
    }
    // The file is the one a whole encode at that rate writes.
    EXPECT_TRUE(joined == partBytes(PartSpec(0).Count(kFrames).Rate(rate)));
  }
}

// Parts that say which frames they hold meet where their ranges meet, whatever frames were
// skipped at their ends when they were encoded; the joined file says which frames it holds.
TEST_F(JoinTest, PartsMeetAtTheirRangesWhateverFramesTheyLack) {
  // A declared range is a first frame and a count. By their frames alone, a would end at 28 and b
  // start at 40, a gap; by their ranges, a ends at 29 and b starts at 30. The range of c runs to
  // frame 99, though its last frame is 89.
  const std::vector<std::string> parts = {
      Part("a.webm", PartSpec(0).Count(29).Declare({0, 30})),               // frame 29 lacking
      Part("b.webm", PartSpec(40).Number(40).Count(20).Declare({30, 30})),  // 30 to 39 lacking
      Part("c.webm", PartSpec(60).Declare({60, 40}))};  // the input ended at frame 90
  ASSERT_FALSE(JoinPartsToFile(parts, Path("out.webm")));
  const DumpedWebM out = DumpWebM(Read(Path("out.webm")));
  ASSERT_EQ(out.frames.size(), 79u);
  for (size_t k = 0; k < out.frames.size(); ++k) {
    // The parts hold 29, 20 and 30 frames, 79 in all. Index 28 is still frame 28, but index 29 is
    // b's first frame, 40, hence the 11 added from there on; index 49 is then frame 60, where c
    // begins.
    const int i = k < 29 ? static_cast<int>(k) : static_cast<int>(k) + 11;
    SCOPED_TRACE(testing::Message() << "frame " << i);
    EXPECT_EQ(out.frames[k].timeMs, kRate30.FrameTimeMs(i));
    EXPECT_EQ(hash(out.frames[k].payload), hash(source().frames[i].payload));
  }
  // The duration ends with frame 89, the last one present, while the declared range checked below
  // goes on to frame 99.
  EXPECT_EQ(out.durationMs, kRate30.DurationMs(kFrames));
  platform::Result<platform::os::File> file = platform::os::OpenFile(Path("out.webm"), O_RDONLY);
  ASSERT_TRUE(file.ok());
  std::optional<media::FrameRange> declared;
  EXPECT_FALSE(webm::ReadWebMFile(
      file->fd(), webm::Payloads::kSkip,
      {.header = [&](const webm::WebMHeader& h) { return declared = h.part, Error(); },
       .frame = [](const webm::WebMFrame&) { return Error(); }}));
  // From the start of a's range to the end of c's: 60 + 40 = 100 frames from frame 0.
  EXPECT_EQ(declared, (media::FrameRange{0, 100}));
}

TEST_F(JoinTest, SeekingIntoTheSecondPartDecodesTheFrameThere) {
  const media::FrameRate rate{30, 1};
  ASSERT_FALSE(JoinPartsToFile(ThreeParts(rate), Path("out.webm")));
  const std::map<std::string, std::string> probe = testsupport::ProbeVideo(Path("out.webm"));
  EXPECT_EQ(probe.at("codec_name"), "vp9");
  EXPECT_EQ(probe.at("nb_read_frames"), std::to_string(kFrames));
  EXPECT_EQ(testsupport::CommandOutput("ffprobe -v error -show_entries format=duration -of "
                                       "default=nw=1:nk=1 '" +
                                       Path("out.webm") + "'"),
            "3.000000\n");
  for (int frame : {45, 30, 59, 75}) {  // between key frames, a part's first and last, the third
    SCOPED_TRACE(testing::Message() << "frame " << frame);
    // The reference is decoded from the source's beginning and picked by its number, so it depends
    // on no seek. In the joined file, frame 45 is reached from the key frame at 40 by decoding on
    // to it, while frame 30 is a key frame itself.
    const std::string direct =
        decodedMd5(platform::Sprintf("-i '%s' -vf 'select=eq(n\\,%d)'", source().path, frame));
    ASSERT_NE(direct, "");
    // Milliseconds written as seconds: frame 59, at 1967 ms, gives 1.967. The three digits keep
    // leading zeros, without which 1033 ms would become 1.33.
    const std::string seek = platform::Sprintf("%d.%03d", rate.FrameTimeMs(frame) / 1000,
                                               rate.FrameTimeMs(frame) % 1000);
    EXPECT_EQ(decodedMd5(platform::Sprintf("-ss %s -i '%s'", seek, Path("out.webm"))), direct);
  }
}

// ffmpeg's parts have simple blocks and its own header values; trim keeps the frames' times.
TEST_F(JoinTest, PartsThatFfmpegMadeJoinToo) {
  std::vector<std::string> paths;
  std::vector<std::string> payloads;  // of the parts' frames, in order
  for (int from : {30, 0, 60}) {
    paths.push_back(Path(std::to_string(from) + ".webm"));
    ASSERT_EQ(testsupport::CommandOutput(platform::Sprintf(
                  "ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=30 "
                  "-vf trim=start_frame=%d:end_frame=%d -c:v libvpx-vp9 -g %d -deadline realtime "
                  "-cpu-used 8 '%s' && echo ok",
                  from, from + 30, kKeyEvery, paths.back())),
              "ok\n");
  }
  // paths holds the parts that start at 30, 0 and 60, so the indexes 1, 0, 2 visit them in the
  // order of time, the order their frames must have in the joined file.
  for (int k : {1, 0, 2}) {
    platform::Result<platform::os::File> file = platform::os::OpenFile(paths[k], O_RDONLY);
    ASSERT_TRUE(file.ok());
    ASSERT_FALSE(webm::ReadWebMFile(file->fd(), webm::Payloads::kRead,
                                    {.header = [](const webm::WebMHeader&) { return Error(); },
                                     .frame =
                                         [&](const webm::WebMFrame& f) {
                                           payloads.emplace_back(f.payload);
                                           return Error();
                                         }}));
  }
  ASSERT_FALSE(JoinPartsToFile(paths, Path("out.webm")));
  const DumpedWebM out = DumpWebM(Read(Path("out.webm")));
  ASSERT_EQ(out.frames.size(), size_t{kFrames});
  ASSERT_EQ(payloads.size(), size_t{kFrames});
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    EXPECT_EQ(out.frames[i].timeMs, (kRate30.FrameTimeMs(i)));
    EXPECT_EQ(out.frames[i].key, i % kKeyEvery == 0);
    EXPECT_EQ(hash(out.frames[i].payload), hash(payloads[i]));
  }
  EXPECT_EQ(out.durationMs, 3000);
}

// MemoryOutput(false) behaves like a pipe. The frames must still all arrive, in order and at their
// times, but the segment's size stays unknown and there is neither a duration nor a cue.
TEST_F(JoinTest, AnOutputThatCannotBePositionedGetsTheFramesWithoutCues) {
  MemoryOutput output(false);
  ASSERT_FALSE(JoinParts(ThreeParts({30, 1}), output));
  const DumpedWebM out = DumpWebM(output.bytes());
  expectSourceFrames(out, {30, 1}, false);
  EXPECT_FALSE(out.segmentSizeKnown);
  EXPECT_FALSE(out.durationMs);
  EXPECT_TRUE(out.cues.empty());
}

// Both halves of an alpha channel have to survive: the mode in the track's header and the addition
// beside each frame, which expectSourceFrames compares with alphaOf.
TEST_F(JoinTest, BlockAdditionsPassWithTheirFrames) {
  MemoryOutput output(true);
  ASSERT_FALSE(JoinParts(ThreeParts({30, 1}, true), output));
  const DumpedWebM out = DumpWebM(output.bytes());
  EXPECT_EQ(out.alphaMode, 1u);
  expectSourceFrames(out, {30, 1}, true);
}

TEST_F(JoinTest, PartsThatDoNotFitAreRefusedBeforeAnythingIsWritten) {
  // This and the two helpers after it make a change for PartSpec::Change. The inner lambda
  // captures by value because it runs later, in partBytes, when the helper's own argument is gone.
  const auto codec = [](std::string id) { return [id](webm::WebMHeader& h) { h.codecId = id; }; };
  const auto codecPrivate = [](std::string data) {
    return [data](webm::WebMHeader& h) { h.codecPrivate = data; };
  };
  // emplace starts from a fresh colour, whatever the source's header had, so the range is the one
  // value the expected text lists.
  const auto range = [](uint64_t range) {
    return [range](webm::WebMHeader& h) { h.colour.emplace().range = range; };
  };
  // The counts in the expected texts follow from the frame numbers. A part that starts at 61 after
  // one that ends at 59 leaves out frame 60, a gap of 61 - 59 - 1 = 1. A start at 59 after an end
  // at 59 is an overlap of 59 - 59 + 1 = 1. For the part inside another, the overlap is counted to
  // the end of the earlier part, 59 - 30 + 1 = 30, although the inner part has only 10 frames.
  struct Case {
    std::string name;
    std::map<std::string, PartSpec> parts;  // by file name; given in this order
    std::string want;                       // {x} stands for the path of x.webm
  } cases[] = {
      {"another codec",
       {{"a", PartSpec(0)}, {"b", PartSpec(30).Change(codec("V_VP8"))}},
       "{b}: codec V_VP8, not V_VP9 as in {a}"},
      {"other codec private data",
       {{"a", PartSpec(0).Change(codecPrivate("\x01\x01\x08"))},
        {"b", PartSpec(30).Change(codecPrivate("\x01\x01\x0a"))}},
       "{b}: codec private data 01010a, not 010108 as in {a}"},
      {"another size",
       {{"a", PartSpec(0)}, {"b", PartSpec(30).Change([](auto& h) { h.width = 128; })}},
       "{b}: size 128x48, not 64x48 as in {a}"},
      {"an alpha channel",
       {{"a", PartSpec(0)}, {"b", PartSpec(30).Alpha(true)}},
       "{b}: alpha channel yes, not no as in {a}"},
      {"another colour",
       {{"a", PartSpec(0).Change(range(1))}, {"b", PartSpec(30).Change(range(2))}},
       "{b}: colour (Range 2), not (Range 1) as in {a}"},
      {"another rate",
       {{"a", PartSpec(0)}, {"b", PartSpec(30).Rate({25, 1})}},
       "{b}: frame rate 25 fps, not 30 fps as in {a}"},
      {"a gap of a frame",
       {{"a", PartSpec(0)}, {"b", PartSpec(30)}, {"c", PartSpec(60).Number(61)}},
       "{c}: a gap of 1 frame: it starts at frame 61 (2033 ms) and {b} ends at frame 59 (1967 ms)"},
      {"a gap of a part",
       {{"a", PartSpec(0)}, {"c", PartSpec(60)}},
       "{c}: a gap of 30 frames: it starts at frame 60 (2000 ms) and {a} ends at frame 29 (967 "
       "ms)"},
      {"an overlap",
       {{"a", PartSpec(0)}, {"b", PartSpec(30)}, {"c", PartSpec(60).Number(59)}},
       "{c}: an overlap of 1 frame: it starts at frame 59 (1967 ms) and {b} ends at frame 59 "
       "(1967 ms)"},
      {"a part inside another",
       {{"a", PartSpec(0).Count(60)}, {"b", PartSpec(30).Count(10)}},
       "{b}: an overlap of 30 frames: it starts at frame 30 (1000 ms) and {a} ends at frame 59 "
       "(1967 ms)"},
      {"not starting with a key frame",
       {{"a", PartSpec(0)}, {"b", PartSpec(31).Number(30)}},
       "{b}: its first frame (frame 30 at 1000 ms) is not a key frame"},
      {"a time off the rate",
       {{"a", PartSpec(0)}, {"b", PartSpec(30).ShiftSecondMs(1)}},
       "{b}: a frame at 1034 ms, not a frame time at 30 fps (frame 31 is at 1033 ms)"},
      {"no frame rate",
       {{"a", PartSpec(0)}, {"b", PartSpec(30).Change([](auto& h) { h.defaultDurationNs = 0; })}},
       "{b}: no frame rate: the track has no default duration"},
      {"no frames", {{"a", PartSpec(0)}, {"b", PartSpec(30).Count(0)}}, "{b}: no frames"},
      {"a gap between the parts' ranges",
       {{"a", PartSpec(0).Declare({0, 30})},
        {"b", PartSpec(30).Number(31).Count(29).Declare({31, 29})}},
       "{b}: a gap of 1 frame: it starts at frame 31 (1033 ms) and {a} ends at frame 29 (967 ms)"},
      {"frames outside the part's range",
       {{"a", PartSpec(0).Declare({0, 20})}, {"b", PartSpec(30)}},
       "{a}: frames 0 to 29, not inside its part's frames 0 to 19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    std::string want = c.want;
    for (const auto& [name, spec] : c.parts) {
      paths.push_back(Part(name + ".webm", spec));
      // Puts the path in place of each {name}, the braces making two characters more than the
      // name. The search restarts at the front each time, so it ends only because a path does not
      // contain the placeholder itself.
      for (size_t at; (at = want.find("{" + name + "}")) != std::string::npos;) {
        want.replace(at, name.size() + 2, paths.back());
      }
    }
    // The output exists beforehand with known contents: a refusal has to come before the open that
    // would truncate it. The join into memory then checks the same for an output the caller
    // supplies, which must not receive a single byte.
    testsupport::WriteFile(Path("out.webm"), "kept");
    EXPECT_EQ(JoinPartsToFile(paths, Path("out.webm")).Text(), want);
    EXPECT_EQ(Read(Path("out.webm")), "kept");
    MemoryOutput output(true);
    EXPECT_EQ(JoinParts(paths, output).Text(), want);
    EXPECT_EQ(output.bytes(), "");
  }
}

// Each part is valid by itself, and with no rate given the second would be measured against the
// first. With 25 fps given, a part's period must be 1000000000 / 25 = 40000000 ns, which the 30
// fps part's 33333333 ns is not.
TEST_F(JoinTest, ARateGivenIsTheOneEveryPartMustHave) {
  const std::vector<std::string> parts = {Part("a.webm", PartSpec(0).Rate({25, 1})),
                                          Part("b.webm", PartSpec(30))};
  MemoryOutput output(true);
  EXPECT_EQ(JoinParts(parts, output, {.rate = media::FrameRate{25, 1}}).Text(),
            parts[1] + ": frame period 33333333 ns, not that of 25 fps (40000000 ns)");
  // The same output is used again, which works only because the refused join wrote nothing to it.
  ASSERT_FALSE(JoinParts(std::vector{parts[0]}, output, {.rate = media::FrameRate{25, 1}}));
  EXPECT_EQ(DumpWebM(output.bytes()).frames.size(), 30u);
}

TEST_F(JoinTest, PartsThatCannotBeReadAreRefused) {
  const std::string a = Part("a.webm", PartSpec(0));
  const std::string whole = partBytes(PartSpec(30));
  // The cut leaves the segment's declared size as it was. The segment starts at byte 36 and its
  // contents at byte 48, after a four-byte id and an eight-byte size, so the size in the expected
  // error is the whole file's less 48.
  testsupport::WriteFile(Path("cut.webm"), whole.substr(0, whole.size() - 100));
  testsupport::WriteFile(Path("text.webm"), "not a video\n");
  ASSERT_EQ(::mkfifo(Path("pipe.webm").c_str(), 0600), 0);  // read, it would wait for a writer
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {"cut short",
       {a, Path("cut.webm")},
       Path("cut.webm") + platform::Sprintf(": the file ends inside an element: the one at byte "
                                            "36 declares %d bytes, more than follow",
                                            whole.size() - 48)},
      {"not WebM or MP4", {a, Path("text.webm")}, Path("text.webm") + ": not a WebM or MP4 file"},
      {"a named pipe", {a, Path("pipe.webm")}, Path("pipe.webm") + ": not a regular file"},
      {"missing",
       {a, Path("none.webm")},
       "open " + Path("none.webm") + ": No such file or directory"},
      {"none", {}, "no parts to join"},
  };
  // Each list but the empty one begins with a part that can be read, so the error has to come from
  // the second. No output exists beforehand, and none may be created by a refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JoinPartsToFile(c.paths, Path("out.webm")).Text(), c.want);
    EXPECT_FALSE(platform::os::Exists(Path("out.webm")));
  }
}

TEST_F(JoinTest, TheOutputIsNeverOneOfTheParts) {
  const std::vector<std::string> parts = {Part("a.webm", PartSpec(0)),
                                          Part("b.webm", PartSpec(30))};
  const std::string before = Read(parts[1]);
  // Another spelling of the second part's path. A comparison of the texts would miss it; IsPart
  // compares device and inode. The contents are compared afterwards because an open with
  // truncation would have emptied the part.
  const std::string sameFile = Dir() + "/./b.webm";
  EXPECT_EQ(JoinPartsToFile(parts, sameFile).Text(), sameFile + ": the output is one of the parts");
  EXPECT_TRUE(Read(parts[1]) == before);
}

TEST_F(JoinTest, APartChangedSinceItWasCheckedIsRefused) {
  const std::vector<std::string> parts = {Part("a.webm", PartSpec(0)),
                                          Part("b.webm", PartSpec(30))};
  platform::Result<Join> join = Join::Prepare(parts);
  ASSERT_TRUE(join.ok()) << join.error().Text();
  // The new file is a proper part that still follows a without a gap, only ten frames shorter, so
  // nothing but a comparison with what Prepare found can refuse it.
  Part("b.webm", PartSpec(30).Count(20));
  MemoryOutput output(true);
  EXPECT_EQ(join->Write(output).Text(), parts[1] + ": changed since it was checked");
}

TEST_F(JoinTest, AFileWrittenInPartIsRemoved) {
  // Written before the limit is set, as the limit holds for every file this process writes and
  // would stop the parts too.
  const std::vector<std::string> parts = ThreeParts({30, 1});
  // Writes past 4 KiB fail with EFBIG rather than raising SIGXFSZ.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit small = before;
  // Only the soft limit is lowered. An unprivileged process can raise that again up to the hard
  // limit, whereas a lowered hard limit could not be restored.
  small.rlim_cur = 4096;
  const sighandler_t handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked after the limit and the signal handler are back. An ASSERT that
  // returned from here would leave both changed for the tests that follow in this process.
  const Error err = JoinPartsToFile(parts, Path("out.webm"));
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, handler);
  // NamedOutput puts the path in front; the rest is the failed write with the system's text for
  // EFBIG.
  EXPECT_EQ(err.Text(), Path("out.webm") + ": write: File too large");
  EXPECT_FALSE(platform::os::Exists(Path("out.webm")));
}

// Each write to /dev/full fails for lack of space, so the join fails after the output was opened.
// The device is not a regular file, so JoinPartsToFile must not remove it, which a run with enough
// privilege otherwise could.
TEST_F(JoinTest, AFailedWriteNamesTheOutputAndLeavesADeviceInPlace) {
  if (!platform::os::Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(JoinPartsToFile(ThreeParts({30, 1}), "/dev/full").Text(),
            "/dev/full: write: No space left on device");
  EXPECT_TRUE(platform::os::Exists("/dev/full"));
}

}  // namespace
}  // namespace tavrel::encoder::join
