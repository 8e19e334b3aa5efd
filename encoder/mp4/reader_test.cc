#include "encoder/mp4/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "encoder/h264/avc_config.h"
#include "encoder/h264/nal.h"
#include "encoder/media/internal/memory_output.h"
#include "encoder/mp4/writer.h"
#include "tests/support/temp_dir_test.h"

namespace tavrel::encoder::mp4 {
namespace {

using media::internal::MemoryOutput;
using namespace std::string_literals;

// A record with a made-up SPS and PPS: the writer and the reader only check its form.
const std::string kRecord = "\x01\x42\xc0\x1e\xff\xe1\x00\x04SPS!\x01\x00\x02PP"s;
// Not a multiple of kKeyEvery: key frames fall on 0, 12, 24, 36 and 48, so the last segment holds
// only samples 48 and 49.
constexpr int kSamples = 50;
constexpr int kKeyEvery = 12;
// 30000/1001 frames a second: a time scale of 30000, 1001 units a frame.
const media::FrameRate kRate{30000, 1001};

// Sample i: one NAL unit with a 4-byte size, of a length and content of its own.
std::string sampleBytes(int i) {
  // Sizes differ from one sample to the next, so a wrong offset or size shows up: sample 0 has 1
  // byte, sample 1 has 1 + 7919 % 3000 = 1920.
  const size_t size = 1 + (i * 7919) % 3000;
  std::string nal(size, '\0');
  for (size_t k = 0; k < size; ++k) nal[k] = static_cast<char>(i + k * 31);
  std::string sample;
  h264::AppendLengthPrefixed(sample, nal, 4);
  return sample;
}

struct LayoutCase {
  std::string name;
  Layout layout;
  bool inBand;  // an 'avc3' track
};

// GoogleTest finds this overload by argument type and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

const LayoutCase kLayouts[] = {
    {"FastStart", Layout::kFastStart, false},      {"MovieAtEnd", Layout::kMovieAtEnd, false},
    {"Fragmented", Layout::kFragmented, false},    {"FragmentedInBand", Layout::kFragmented, true},
    {"FastStartInBand", Layout::kFastStart, true},
};

// The writer's file of kSamples samples in layout, a segment from each key frame.
std::string writtenFile(Layout layout, bool inBand) {
  MemoryOutput output(layout != Layout::kFragmented, layout == Layout::kFastStart);
  Track track;
  track.width = 96;
  track.height = 64;
  track.rate = kRate;
  track.avcConfig = kRecord;
  // In-band sets are announced up front only for the fragmented layout; the other layouts rely on
  // the UseInBandParameterSets call below.
  track.inBandParameterSets = inBand && layout == Layout::kFragmented;
  platform::Result<MP4Writer> writer = MP4Writer::Start(output, track, layout);
  EXPECT_TRUE(writer.ok()) << writer.error().Text();
  // An EXPECT does not stop the function, so it returns early here rather than use a writer that
  // does not exist.
  if (!writer.ok()) return "";
  if (inBand) {
    EXPECT_FALSE(writer->UseInBandParameterSets());
  }
  for (int i = 0; i < kSamples; ++i) {
    const bool key = i % kKeyEvery == 0;
    // The first key frame opens the first segment, so there is nothing to end before it.
    if (key && i > 0) {
      EXPECT_FALSE(writer->EndSegment());
    }
    EXPECT_FALSE(writer->Write({key, sampleBytes(i)}));
  }
  EXPECT_FALSE(writer->Finish());
  return output.bytes();
}

class MP4ReaderLayoutTest : public testing::TestWithParam<LayoutCase> {};

// Covers every field of the track and of each sample, then fetches the payloads through ReadSample
// to prove that the offsets point at the right bytes.
TEST_P(MP4ReaderLayoutTest, ReadsBackWhatTheWriterWrote) {
  const std::string file = writtenFile(GetParam().layout, GetParam().inBand);
  BytesSource source(file);
  platform::Result<MP4Track> track = ReadMP4(source);
  ASSERT_TRUE(track.ok()) << track.error().Text();
  EXPECT_EQ(track->width, 96u);
  EXPECT_EQ(track->height, 64u);
  EXPECT_EQ(track->timescale, 30000u);
  EXPECT_EQ(track->avcConfig, kRecord);
  EXPECT_EQ(track->inBandParameterSets, GetParam().inBand);
  EXPECT_EQ(track->fragmented, GetParam().layout == Layout::kFragmented);
  ASSERT_TRUE(track->colour);
  // The test sets no colour, so what comes back has to equal a default Colour.
  EXPECT_EQ(*track->colour, Colour{});
  EXPECT_EQ(track->startTime, 0u);
  EXPECT_EQ(track->part, std::nullopt);
  ASSERT_EQ(track->samples.size(), static_cast<size_t>(kSamples));
  std::string payload;
  for (int i = 0; i < kSamples; ++i) {
    SCOPED_TRACE(i);
    const MP4Sample& s = track->samples[i];
    // Multiplied in 64 bits from the frame number, so any drift in the reader's running sum would
    // show.
    EXPECT_EQ(s.decodeTime, uint64_t{1001} * i);
    EXPECT_EQ(s.duration, 1001u);
    EXPECT_EQ(s.compositionOffset, 0);
    EXPECT_EQ(s.key, i % kKeyEvery == 0);
    ASSERT_FALSE(ReadSample(source, s, payload));
    EXPECT_EQ(payload, sampleBytes(i));
  }
}

// A part of a longer video: its first sample's time (an empty edit, or a fragment's decode time)
// and the range it names.
TEST_P(MP4ReaderLayoutTest, ReadsWhereAPartStartsAndTheFramesItHolds) {
  const Layout layout = GetParam().layout;
  MemoryOutput output(layout != Layout::kFragmented, layout == Layout::kFastStart);
  Track track;
  track.width = 96;
  track.height = 64;
  track.rate = kRate;
  track.avcConfig = kRecord;
  track.part = media::FrameRange{40, 60};
  platform::Result<MP4Writer> writer = MP4Writer::Start(output, track, layout);
  ASSERT_TRUE(writer.ok()) << writer.error().Text();
  // Frames 41, 42 and 44: the part's first frame and frame 43 are missing.
  for (int64_t frame : {41, 42, 44}) {
    ASSERT_FALSE(writer->Write({frame == 41, sampleBytes(0), frame}));
  }
  // Ends the part at frame 100, which is where 40 + 60 puts it.
  ASSERT_FALSE(writer->Finish(100));
  BytesSource source(output.bytes());
  platform::Result<MP4Track> read = ReadMP4(source);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(read->part, (media::FrameRange{40, 60}));
  // The fragmented layout carries the start in its decode times and the others in an empty edit of
  // 41 frames, 41 * 1001 = 41041 units.
  const uint64_t start = layout == Layout::kFragmented ? 0 : 41 * 1001;
  EXPECT_EQ(read->startTime, start);
  ASSERT_EQ(read->samples.size(), 3u);
  // The sum of start and decode time is the same in every layout, although the two shares differ.
  EXPECT_EQ(read->startTime + read->samples[0].decodeTime, 41u * 1001);
  EXPECT_EQ(read->startTime + read->samples[2].decodeTime, 44u * 1001);
  // The last sample lasts until the end given to Finish: 100 - 44 = 56 frames.
  EXPECT_EQ(read->samples[2].duration, 56u * 1001);
}

// A file cut short fails; only a fragmented file cut between two fragments reads, as the
// samples before the cut.
TEST_P(MP4ReaderLayoutTest, AFileCutShortFailsOrReadsTheFragmentsBeforeTheCut) {
  const std::string file = writtenFile(GetParam().layout, GetParam().inBand);
  BytesSource whole(file);
  // The uncut file's samples are the reference that each readable prefix is compared with.
  const std::vector<MP4Sample> all = ReadMP4(whole)->samples;
  int prefixes = 0;
  // Tries every length up to 16 and then steps that grow by about a sixteenth, which keeps the
  // number of cuts small for a large file.
  for (size_t cut = 0; cut < file.size(); cut += 1 + cut / 16) {
    SCOPED_TRACE(cut);
    BytesSource source(std::string_view(file).substr(0, cut));
    platform::Result<MP4Track> track = ReadMP4(source);
    // Failing is the expected result for most cuts; only a cut that still reads has more to prove.
    if (!track.ok()) continue;
    ASSERT_EQ(GetParam().layout, Layout::kFragmented);
    ASSERT_LE(track->samples.size(), all.size());
    // What was read must be the beginning of the full list, with no sample altered or half
    // present.
    EXPECT_TRUE(std::equal(track->samples.begin(), track->samples.end(), all.begin()));
    ++prefixes;
  }
  if (GetParam().layout == Layout::kFragmented) {
    // At the end of the movie box and of each complete fragment.
    BytesSource source(std::string_view(file).substr(0, file.rfind("moof") - 4));
    platform::Result<MP4Track> track = ReadMP4(source);
    ASSERT_TRUE(track.ok()) << track.error().Text();
    // The cut removes the last fragment, and 50 / 12 * 12 in whole numbers leaves the 48 samples
    // before it.
    EXPECT_EQ(track->samples.size(), size_t{kSamples / kKeyEvery * kKeyEvery});
  } else {
    // Without fragments a cut file lacks either the movie box or bytes that its samples point to,
    // so no cut may succeed.
    EXPECT_EQ(prefixes, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MP4ReaderLayoutTest, testing::ValuesIn(kLayouts),
                         [](const auto& info) { return info.param.name; });

// Writes big-endian from the last byte backwards, taking the low 8 bits each time: 258 in 4 bytes
// becomes 00 00 01 02.
void setNumber(std::string& file, size_t at, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) file[at + i] = static_cast<char>(value);
}

uint64_t number(const std::string& file, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<uint8_t>(file[at + i]);
  return value;
}

// The offset of the box of type's size field (the first such box).
size_t boxAt(const std::string& file, std::string_view type) { return file.find(type) - 4; }

uint32_t numberAt(const std::string& file, size_t at) {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<uint8_t>(file[at + i]);
  return n;
}

// Adds box at the end of the sample table, growing the boxes around it; the movie box must come
// after the media data, so that no chunk moves.
void addToSampleTable(std::string& file, const std::string& box) {
  const size_t stbl = boxAt(file, "stbl");
  file.insert(stbl + numberAt(file, stbl), box);
  for (const char* type : {"moov", "trak", "mdia", "minf", "stbl"}) {
    const size_t at = boxAt(file, type);
    setNumber(file, at, numberAt(file, at) + box.size(), 4);
  }
}

// corrupt edits the finished file in place. It is chosen together with the layout, because the
// boxes it looks for are not in every layout.
struct CorruptCase {
  std::string name;
  Layout layout;
  std::function<void(std::string&)> corrupt;
  std::string error;  // a part of the error's text
};

void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

const CorruptCase kCorruptCases[] = {
    {"BoxLargerThanItsParent", Layout::kFastStart,
     [](std::string& f) { setNumber(f, boxAt(f, "stbl"), 0x7fffffff, 4); },
     "box \"stbl\": cut short"},
    {"BoxSmallerThanItsHeader", Layout::kFastStart,
     [](std::string& f) { setNumber(f, boxAt(f, "tkhd"), 4, 4); }, "box \"tkhd\": size 4"},
    {"MovieBoxLargerThanTheFile", Layout::kMovieAtEnd,
     [](std::string& f) { setNumber(f, boxAt(f, "moov"), 0xfffffff0, 4); },
     "box \"moov\": cut short"},
    {"HugeMediaDataBox", Layout::kMovieAtEnd,
     [](std::string& f) {
       const size_t at = boxAt(f, "mdat");
       f.replace(at - 8, 8, "\0\0\0\x01mdat"s);  // the 'free' box becomes a 64-bit header
       // The 8 bytes of the old 'mdat' header now serve as the 64-bit size. The largest value
       // shows that the check against the room left does not overflow.
       setNumber(f, at, UINT64_MAX, 8);
     },
     "box \"mdat\": cut short"},
    {"HugeSampleCount", Layout::kFastStart,
     [](std::string& f) { setNumber(f, boxAt(f, "stsz") + 16, 0xffffffff, 4); }, "too many"},
    // A fixed sample size: the count is all the table says, and allocates nothing by itself.
    {"HugeCountOfFixedSizeSamples", Layout::kFastStart,
     [](std::string& f) {
       setNumber(f, boxAt(f, "stsz") + 12, 1, 4);
       setNumber(f, boxAt(f, "stsz") + 16, kMaxSamples, 4);
     },
     "the chunks hold fewer samples than \"stsz\" lists"},
    // Every chunk at the first one's place, its samples of a size that fills the rest of the file:
    // each sample lies in the file, but together they hold four times its bytes (what fuzzing's
    // reading found: 16,777,216 samples, 643 MB of index, in a file of 21 KB).
    {"SamplesSharingTheirBytes", Layout::kFastStart,
     [](std::string& f) {
       const size_t stco = boxAt(f, "stco");
       const uint64_t first = number(f, stco + 16, 4);
       for (uint64_t i = 0; i < number(f, stco + 12, 4); ++i)
         setNumber(f, stco + 16 + 4 * i, first, 4);
       setNumber(f, boxAt(f, "stsz") + 12, (f.size() - first) / kKeyEvery, 4);
     },
     "the samples hold more bytes than the file"},
    {"SampleOverTheLimit", Layout::kFastStart,
     [](std::string& f) { setNumber(f, boxAt(f, "stsz") + 12, kMaxSampleBytes + 1, 4); },
     "a sample of 67108865 bytes, more than 67108864"},
    // One description said, none there: the entry that followed is left outside the box.
    {"DescriptionCountWithoutTheDescription", Layout::kFastStart,
     [](std::string& f) { setNumber(f, boxAt(f, "stsd"), 16, 4); },
     "box \"stsd\": no sample description"},
    {"SampleCountBeyondTheTable", Layout::kMovieAtEnd,
     [](std::string& f) { setNumber(f, boxAt(f, "stsz") + 16, kSamples + 1, 4); },
     "box \"stsz\": cut short"},
    {"ChunkPastTheEnd", Layout::kFastStart,
     [](std::string& f) { setNumber(f, boxAt(f, "stco") + 16, f.size() - 10, 4); },
     "past the end of the file"},
    {"TimesForFewerSamples", Layout::kFastStart,
     [](std::string& f) { setNumber(f, boxAt(f, "stts") + 16, kSamples - 1, 4); },
     "box \"stts\": fewer samples"},
    {"SyncSampleOutOfRange", Layout::kMovieAtEnd,
     [](std::string& f) { setNumber(f, boxAt(f, "stss") + 16, kSamples + 1, 4); },
     "box \"stss\": a sample number out of order or range"},
    {"ChunkRunsOutOfOrder", Layout::kFastStart,
     [](std::string& f) { setNumber(f, boxAt(f, "stsc") + 16, 2, 4); }, "box \"stsc\""},
    // Every sample presented 2^31 units (some 40 hours) before its decoding, the first at 0.
    {"PresentedBeforeTheStart", Layout::kMovieAtEnd,
     [](std::string& f) {
       addToSampleTable(f, "\0\0\0\x18" "ctts" "\x01\0\0\0" "\0\0\0\x01"s +
                               std::string("\0\0\0\x32" "\x80\0\0\0", 8));
     },
     "a sample presented 2147483648 units before the track starts"},
    {"NoSize", Layout::kFastStart,
     [](std::string& f) { setNumber(f, f.find("avc1", f.find("stsd")) + 28, 0, 4); },
     "box \"avc1\": size 0x0"},
    {"NotH264", Layout::kFastStart, [](std::string& f) { f.replace(f.rfind("avc1"), 4, "hvc1"); },
     "not H.264 video (\"hvc1\")"},
    {"NoDecoderConfiguration", Layout::kFastStart,
     [](std::string& f) { f.replace(f.find("avcC"), 4, "xxxx"); }, "no \"avcC\" box"},
    {"BadDecoderConfiguration", Layout::kFastStart,
     [](std::string& f) { f[f.find("avcC") + 4] = 2; }, "box \"avcC\""},
    {"NotVideo", Layout::kFastStart, [](std::string& f) { f.replace(f.find("vide"), 4, "soun"); },
     "not a video track"},
    {"NoMovie", Layout::kMovieAtEnd, [](std::string& f) { f.replace(f.find("moov"), 4, "free"); },
     "no movie box"},
    {"FragmentBeforeTheMovie", Layout::kFragmented,
     [](std::string& f) { f.replace(f.find("moov"), 4, "free"); },
     "a fragment before the movie box"},
    {"FragmentWithoutExtension", Layout::kFragmented,
     [](std::string& f) { f.replace(f.find("mvex"), 4, "free"); },
     "a fragment in a file without \"mvex\""},
    {"HugeRun", Layout::kFragmented,
     [](std::string& f) { setNumber(f, boxAt(f, "trun") + 12, 0xffffffff, 4); },
     "box \"trun\": cut short"},
    {"RunDataPastTheEnd", Layout::kFragmented,
     [](std::string& f) { setNumber(f, f.rfind("trun") + 12, 0x7ffffff0, 4); },
     "past the end of the file"},
    {"FragmentOfAnotherTrack", Layout::kFragmented,
     [](std::string& f) { setNumber(f, boxAt(f, "tfhd") + 12, 2, 4); },
     "box \"tfhd\": another track's"},
};

class MP4ReaderCorruptTest : public testing::TestWithParam<CorruptCase> {};

// Looks for a part of the error's text as well as for failure, so that a case cannot pass because
// of some unrelated error.
TEST_P(MP4ReaderCorruptTest, Fails) {
  std::string file = writtenFile(GetParam().layout, false);
  GetParam().corrupt(file);
  BytesSource source(file);
  platform::Result<MP4Track> track = ReadMP4(source);
  ASSERT_FALSE(track.ok());
  EXPECT_NE(track.error().Text().find(GetParam().error), std::string::npos) << track.error().Text();
}

INSTANTIATE_TEST_SUITE_P(Inputs, MP4ReaderCorruptTest, testing::ValuesIn(kCorruptCases),
                         [](const auto& info) { return info.param.name; });

// The browser's media recorder's fragmented MP4 of 10 frames, with its index at the end ('mfra'):
// times as ffprobe gives them.
TEST(MP4ReaderTest, ReadsTheBrowsersRecording) {
  const std::string path = TESTDATA_DIR "/recorder_160x120_10.mp4";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  // The source does not own the descriptor, so the test closes it itself at the end.
  platform::Result<FdSource> source = FdSource::Open(fd);
  ASSERT_TRUE(source.ok()) << source.error().Text();
  platform::Result<MP4Track> track = ReadMP4(*source);
  ASSERT_TRUE(track.ok()) << track.error().Text();
  EXPECT_EQ(track->width, 160u);
  EXPECT_EQ(track->height, 120u);
  EXPECT_EQ(track->timescale, 30000u);
  EXPECT_TRUE(track->fragmented);
  platform::Result<h264::AVCConfig> config = h264::ParseAVCConfig(track->avcConfig);
  ASSERT_TRUE(config.ok()) << config.error().Text();
  // In units of 1/30000 of a second and unevenly spaced: the second frame comes 1600 units after
  // the first and the third 1530 after that. A reader that assumed a constant rate would fail
  // here.
  const uint64_t times[] = {0, 1600, 3130, 4672, 6271, 7806, 9334, 10859, 12398, 13928};
  ASSERT_EQ(track->samples.size(), std::size(times));
  std::string payload;
  for (size_t i = 0; i < std::size(times); ++i) {
    SCOPED_TRACE(i);
    const MP4Sample& s = track->samples[i];
    EXPECT_EQ(s.decodeTime, times[i]);
    EXPECT_EQ(s.key, i == 0);
    ASSERT_FALSE(ReadSample(*source, s, payload));
    // The expected payload is not known, so the test checks that it splits into whole NAL units,
    // which a wrong offset or size would be likely to break.
    EXPECT_TRUE(h264::SplitLengthPrefixed(payload, config->lengthSize).ok());
  }
  ::close(fd);
}

TEST(MP4ReaderTest, AnFdSourceNeedsARegularFile) {
  int fds[2];
  // A pipe has a valid descriptor that can be read, so Open can only turn it down for its file
  // type.
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(FdSource::Open(fds[0]).ok());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tavrel::encoder::mp4
