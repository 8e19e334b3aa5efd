// The join of MP4 (H.264) parts: parts made with the MP4 writer from one x264 stream, in every
// layout, joined through the join's entry points and read back with the MP4 reader and ffmpeg.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "encoder/h264/avc_config.h"
#include "encoder/h264/nal.h"
#include "encoder/join/join.h"
#include "encoder/media/internal/memory_output.h"
#include "encoder/mp4/reader.h"
#include "encoder/mp4/writer.h"
#include "platform/os/file.h"
#include "platform/text/format.h"
#include "tests/support/encoded.h"
#include "tests/support/media.h"
#include "tests/support/temp_dir_test.h"

namespace tavrel::encoder::join {
namespace {

using media::internal::MemoryOutput;

constexpr int kFrames = 30;
constexpr int kWidth = 96;
constexpr int kHeight = 64;
constexpr media::FrameRate kRate{10, 1};

// The stream the parts are cut from: kFrames frames at 10 fps, a key frame every 5, as
// length-prefixed samples with the parameter sets in the record, as WebCodecs gives them.
struct Stream {
  int width = kWidth;
  std::vector<bool> keys;
  std::vector<std::string> samples;
  std::string avcConfig;
};

// What a part holds: frames [from, to) of a stream but those missing, in a layout, naming a range.
struct PartSpec {
  int from = 0;
  int to = 0;
  mp4::Layout layout = mp4::Layout::kFastStart;
  std::vector<int> missing;
  media::FrameRate rate = kRate;
  bool declare = true;
};

void setNumber(std::string& file, size_t at, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) file[at + i] = static_cast<char>(value);
}

class MP4JoinTest : public testsupport::TempDirTest {
 protected:
  Stream encode(const std::string& name, int width = kWidth) {
    Stream s;
    s.width = width;
    const std::string path = Path(name + ".h264");
    EXPECT_TRUE(testsupport::EncodeTestPattern(path, "-c:v libx264 -profile:v baseline -g 5",
                                               kFrames, width, kHeight, "10"));
    const std::vector<testsupport::EncodedFrame> frames = testsupport::ReadFrames(path);
    EXPECT_EQ(frames.size(), size_t{kFrames});
    if (frames.empty()) return s;
    s.avcConfig =
        h264::AVCConfigRecord(h264::AVCConfigOf(h264::SplitAnnexB(frames[0].data)).value()).value();
    for (const auto& f : frames) {
      std::string sample;
      for (std::string_view nal : h264::SplitAnnexB(f.data)) {
        const int type = h264::NalType(nal);
        if (type != h264::kNalSps && type != h264::kNalPps && type != h264::kNalAud) {
          h264::AppendLengthPrefixed(sample, nal, 4);
        }
      }
      s.keys.push_back(f.key);
      s.samples.push_back(sample);
    }
    return s;
  }

  const Stream& stream() {
    if (stream_.samples.empty()) stream_ = encode("source");
    return stream_;
  }

  // Writes the part of s at name and returns its path.
  std::string part(const std::string& name, const PartSpec& spec, const Stream* s = nullptr) {
    if (s == nullptr) s = &stream();
    MemoryOutput output(spec.layout != mp4::Layout::kFragmented,
                        spec.layout == mp4::Layout::kFastStart);
    mp4::Track track;
    track.width = static_cast<uint32_t>(s->width);
    track.height = kHeight;
    track.rate = spec.rate;
    track.avcConfig = s->avcConfig;
    if (spec.declare) track.part = media::FrameRange{spec.from, spec.to - spec.from};
    platform::Result<mp4::MP4Writer> writer = mp4::MP4Writer::Start(output, track, spec.layout);
    EXPECT_TRUE(writer.ok()) << writer.error().Text();
    for (int i = spec.from; i < spec.to; ++i) {
      if (std::find(spec.missing.begin(), spec.missing.end(), i) != spec.missing.end()) continue;
      if (i > spec.from && s->keys[i]) {
        EXPECT_FALSE(writer->EndSegment());
      }
      EXPECT_FALSE(writer->Write({s->keys[i], s->samples[i], i}));
    }
    EXPECT_FALSE(writer->Finish(spec.to));
    testsupport::WriteFile(Path(name), output.bytes());
    return Path(name);
  }

  platform::Result<mp4::MP4Track> read(const std::string& path, std::string* bytes = nullptr) {
    platform::Result<std::string> file = platform::os::ReadFile(path);
    EXPECT_TRUE(file.ok());
    contents_ = file.ok() ? *file : "";
    if (bytes) *bytes = contents_;
    mp4::BytesSource source(contents_);
    return mp4::ReadMP4(source);
  }

  Stream stream_;
  std::string contents_;
};

// The joined file holds every sample of the parts byte for byte, in the order of their times
// whatever the order given, at their frames' times; a complete file gets its index in front
// (fast start), the duration of the whole and the range it holds, and a seek into the second part
// decodes the frame there.
TEST_F(MP4JoinTest, SamplesPassByteForByteAtTheirTimes) {
  const std::vector<std::string> parts = {
      part("c.mp4", {.from = 20, .to = 30, .layout = mp4::Layout::kMovieAtEnd, .missing = {29}}),
      part("a.mp4", {.from = 0, .to = 10, .layout = mp4::Layout::kFastStart}),
      part("b.mp4", {.from = 10, .to = 20, .layout = mp4::Layout::kFragmented, .missing = {14}}),
  };
  const std::string out = Path("joined.mp4");
  ASSERT_FALSE(JoinPartsToFile(parts, out));

  std::string bytes;
  platform::Result<mp4::MP4Track> joined = read(out, &bytes);
  ASSERT_TRUE(joined.ok()) << joined.error().Text();
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat")) << "the index in front";
  EXPECT_EQ(joined->part, (media::FrameRange{0, 30}));
  EXPECT_EQ(joined->avcConfig, stream().avcConfig);
  std::vector<int> frames;
  for (int i = 0; i < kFrames; ++i) {
    if (i != 14 && i != 29) frames.push_back(i);
  }
  ASSERT_EQ(joined->samples.size(), frames.size());
  const uint64_t period = joined->timescale / 10;
  mp4::BytesSource source(bytes);
  std::string payload;
  for (size_t k = 0; k < frames.size(); ++k) {
    SCOPED_TRACE(frames[k]);
    const mp4::MP4Sample& s = joined->samples[k];
    EXPECT_EQ(joined->startTime + s.decodeTime, frames[k] * period);
    EXPECT_EQ(s.key, stream().keys[frames[k]]);
    ASSERT_FALSE(mp4::ReadSample(source, s, payload));
    EXPECT_EQ(std::hash<std::string>()(payload),
              std::hash<std::string>()(stream().samples[frames[k]]));
  }
  const mp4::MP4Sample& last = joined->samples.back();
  EXPECT_EQ(last.decodeTime + last.duration, 30 * period) << "to the end of the last part";
  EXPECT_EQ(testsupport::Probe(out, "format=duration")[0].at("duration"), "3.000000");

  const std::string source264 = testsupport::Decode(Path("source.h264"));
  ASSERT_FALSE(source264.empty());
  const size_t picture = source264.size() / kFrames;
  EXPECT_TRUE(testsupport::Decode(out, "-ss 1.6", "-frames:v 1") ==
              source264.substr(16 * picture, picture))
      << "the picture after seeking to frame 16 differs";
}

// Parts whose every other image was skipped: their sample times alone suggest half the rate, and
// the frame period they record keeps each frame at its own time.
TEST_F(MP4JoinTest, PartsWithEveryOtherImageSkippedKeepTheirRate) {
  const std::vector<int> odd = {1, 3, 5, 7, 9, 11, 13, 15, 17, 19};
  const std::vector<std::string> parts = {
      part("a.mp4", {.from = 0, .to = 10, .missing = odd}),
      part("b.mp4", {.from = 10, .to = 20, .layout = mp4::Layout::kFragmented, .missing = odd}),
  };
  const std::string out = Path("joined.mp4");
  ASSERT_FALSE(JoinPartsToFile(parts, out));
  platform::Result<mp4::MP4Track> joined = read(out);
  ASSERT_TRUE(joined.ok()) << joined.error().Text();
  ASSERT_EQ(joined->samples.size(), 10u);
  const uint64_t period = joined->timescale / 10;
  EXPECT_EQ(joined->framePeriod, period);
  for (size_t k = 0; k < joined->samples.size(); ++k) {
    EXPECT_EQ(joined->startTime + joined->samples[k].decodeTime, 2 * k * period) << k;
  }
}

// On a pipe the joined file is fragmented, a fragment from each part on, with the same samples.
TEST_F(MP4JoinTest, APipeGetsAFragmentedFile) {
  const std::vector<std::string> parts = {part("a.mp4", {.from = 0, .to = 15}),
                                          part("b.mp4", {.from = 15, .to = 30})};
  MemoryOutput pipe(false);
  ASSERT_FALSE(JoinParts(parts, pipe));
  mp4::BytesSource source(pipe.bytes());
  platform::Result<mp4::MP4Track> joined = mp4::ReadMP4(source);
  ASSERT_TRUE(joined.ok()) << joined.error().Text();
  EXPECT_TRUE(joined->fragmented);
  ASSERT_EQ(joined->samples.size(), size_t{kFrames});
  std::string payload;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_FALSE(mp4::ReadSample(source, joined->samples[i], payload));
    EXPECT_EQ(payload, stream().samples[i]) << i;
    EXPECT_EQ(joined->samples[i].decodeTime, i * (joined->timescale / 10u)) << i;
  }
}

// Parts that do not fit are refused with one error naming the part and the difference, and
// nothing is written.
TEST_F(MP4JoinTest, PartsThatDoNotFitAreRefused) {
  const std::string a = part("a.mp4", {.from = 0, .to = 10});
  const Stream wide = encode("wide", 2 * kWidth);
  // A part whose first sample is no sync sample: its sync sample table lists the second one.
  std::string unkeyed =
      std::move(platform::os::ReadFile(part("u.mp4", {.from = 10, .to = 20}))).value();
  const size_t stss = unkeyed.find("stss");
  ASSERT_NE(stss, std::string::npos);
  unkeyed[stss + 15] = 2;  // after the type, version and flags, and the count: entry 1
  testsupport::WriteFile(Path("unkeyed.mp4"), unkeyed);
  testsupport::WriteFile(Path("x.webm"), std::string("\x1A\x45\xDF\xA3 more", 9));
  // A part whose fragments start 2^62 units later than written (what fuzzing found: a joined file
  // whose empty edit was too long for the reader): its frames lie after any joined file's end.
  const std::string l =
      part("l.mp4", {.from = 0, .to = 10, .layout = mp4::Layout::kFragmented, .declare = false});
  std::string late = std::move(platform::os::ReadFile(l)).value();
  for (size_t at = late.find("tfdt"); at != std::string::npos; at = late.find("tfdt", at + 1)) {
    late[at + 8] |= 0x40;  // after the type, version and flags: the top byte of the 64-bit time
  }
  testsupport::WriteFile(Path("late.mp4"), late);
  const uint64_t lateFrame = (uint64_t{1} << 62) / (read(l)->timescale / 10);
  // A part of one sample that lasts no time, 2^62 + 1 units in (what fuzzing found: a rate whose
  // terms overflowed): the largest unit its times are whole numbers of is a period far too long.
  std::string once =
      std::move(
          platform::os::ReadFile(part(
              "1.mp4", {.from = 0, .to = 1, .layout = mp4::Layout::kFragmented, .declare = false})))
          .value();
  setNumber(once, once.find("tfhd") + 12, 0, 4);  // the default duration
  setNumber(once, once.find("tfdt") + 8, (uint64_t{1} << 62) + 1, 8);
  testsupport::WriteFile(Path("once.mp4"), once);
  const struct {
    std::string name;
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {"another size",
       {a, part("wide.mp4", {.from = 10, .to = 20}, &wide)},
       Path("wide.mp4") + ": size 192x64, not 96x64 as in " + a},
      {"another rate",
       {a, part("r.mp4", {.from = 10, .to = 20, .rate = {25, 1}})},
       Path("r.mp4") + ": frame rate 25 fps, not 10 fps as in " + a},
      {"a gap",
       {a, part("g.mp4", {.from = 15, .to = 20})},
       Path("g.mp4") + ": a gap of 5 frames: it starts at frame 15 (1500 ms) and " + a +
           " ends at frame 9 (900 ms)"},
      {"an overlap",
       {part("o.mp4", {.from = 5, .to = 15}), a},
       Path("o.mp4") + ": an overlap of 5 frames: it starts at frame 5 (500 ms) and " + a +
           " ends at frame 9 (900 ms)"},
      {"no key frame first",
       {a, Path("unkeyed.mp4")},
       Path("unkeyed.mp4") + ": its first frame (frame 10 at 1000 ms) is not a key frame"},
      {"another container", {a, Path("x.webm")}, Path("x.webm") + ": a WebM file, not an MP4 file"},
      {"a period too long",
       {Path("once.mp4")},
       Path("once.mp4") + ": frames 4611686018427387905 units of 10240 a second apart, too far "
                          "for MP4 times"},
      {"a frame too late",
       {Path("late.mp4")},
       Path("late.mp4") + platform::Sprintf(": a frame at %d ms, after the latest a joined file "
                                            "holds (1099511627776 ms)",
                                            lateFrame * 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Path("joined.mp4");
    platform::Error err = JoinPartsToFile(c.parts, out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want);
    EXPECT_EQ(err.Text().find('\n'), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

}  // namespace
}  // namespace tavrel::encoder::join
