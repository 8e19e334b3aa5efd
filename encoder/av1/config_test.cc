/*
 * Checks the configuration code from two sides. The synthetic tests write sequence headers bit by
 * bit, choosing which optional parts are present, and expect the parser to return the fields that
 * went in. The encoded tests make real streams with libaom through ffmpeg and hold the record
 * against what ffmpeg's own tools say of the same file, so they need an ffmpeg with that encoder.
 * The synthetic writer repeats the parser's field order and conditions, so a change to the syntax
 * on one side has to be matched on the other.
 */
#include "encoder/av1/config.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/av1/obu.h"
#include "tests/support/encoded.h"
#include "tests/support/media.h"
#include "tests/support/temp_dir_test.h"

namespace tavrel::encoder::av1 {
namespace {

// Packs values into bytes with the most significant bit first, as AV1 codes its fixed-length
// fields. Put(5, 3) on an empty writer leaves the single byte 0xa0. Bits of the value above the
// given count are dropped.
class BitWriter {
 public:
  void Put(uint64_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      // A new zero byte starts at each multiple of eight bits, so only one bits need to be set
      // below.
      if (used_ % 8 == 0) bytes_.push_back('\0');
      if ((value >> i & 1) != 0)
        bytes_.back() = static_cast<char>(bytes_.back() | 0x80 >> used_ % 8);
      ++used_;
    }
  }
  // The bits with the trailing one bit and zero padding.
  std::string Bytes() {
    // This changes the writer: a second call would add another one bit, so take the bytes once,
    // after the last Put.
    Put(1, 1);
    return bytes_;
  }

 private:
  std::string bytes_;
  // Bits written so far; the remainder by 8 is the next bit's place within the last byte.
  size_t used_ = 0;
};

// What a synthetic sequence header holds beyond the fields that it is checked for.
struct Shape {
  bool reducedStillPicture = false;
  bool timingInfo = false;
  // Needs timingInfo as well. The header announces the decoder model only inside the timing
  // information, yet the operating points write their delays whenever this is set.
  bool decoderModel = false;
  int extraOperatingPoints = 0;  // after the first, each at level 3 with a decoder model
  bool frameIds = false;
  bool colourDescription = false;
  // Written only with colourDescription.
  int primaries = 1, transfer = 1, matrix = 1;
};

// A sequence header payload with h's fields, in the bitstream's syntax, shaped by s.
std::string sequenceHeader(const SequenceHeader& h, const Shape& s) {
  // The subsampling in h must be what its profile implies, since it is written out only for
  // profile 2 at 12 bits. In the other cases a different value would be missing from the bits, and
  // the parsed header would not equal h.
  BitWriter w;
  w.Put(h.profile, 3);
  w.Put(0, 1);  // still_picture
  w.Put(s.reducedStillPicture, 1);
  if (s.reducedStillPicture) {
    w.Put(h.level, 5);
  } else {
    w.Put(s.timingInfo, 1);
    if (s.timingInfo) {
      w.Put(1001, 32);
      w.Put(30000, 32);
      w.Put(1, 1);        // equal_picture_interval
      // A variable-length code: two zeros announce two bits after the first one bit, and binary
      // 100 less 1 is 3.
      w.Put(0b00100, 5);  // num_ticks_per_picture_minus_1 = 3
      w.Put(s.decoderModel, 1);
      if (s.decoderModel) {
        // 9 stands for 10 bits, the width of the two delays written for each operating point.
        w.Put(9, 5);  // buffer_delay_length_minus_1
        w.Put(90000, 32);
        w.Put(4, 5);
        w.Put(4, 5);
      }
    }
    w.Put(1, 1);  // initial_display_delay_present_flag
    w.Put(s.extraOperatingPoints, 5);
    for (int i = 0; i <= s.extraOperatingPoints; ++i) {
      w.Put(i == 0 ? 0 : 0x101, 12);
      // The later points get a level of their own, so a parser that kept the last point instead of
      // the first would return 3.
      const int level = i == 0 ? h.level : 3;
      w.Put(level, 5);
      if (level > 7) w.Put(h.tier, 1);
      if (s.decoderModel) {
        w.Put(1, 1);  // decoder_model_present_for_this_op
        w.Put(123, 10);
        w.Put(456, 10);
        w.Put(1, 1);
      }
      w.Put(1, 1);  // initial_display_delay_present_for_this_op
      w.Put(9, 4);
    }
  }
  // 10 announces an 11-bit width field and the 9 after it a 10-bit height field.
  w.Put(10, 4);  // frame_width_bits_minus_1
  w.Put(9, 4);
  w.Put(1919, 11);
  w.Put(1079, 10);
  if (!s.reducedStillPicture) {
    w.Put(s.frameIds, 1);
    if (s.frameIds) w.Put(0b1010101, 7);
  }
  w.Put(0b011, 3);  // superblock size, filter intra, intra edge
  if (!s.reducedStillPicture) {
    w.Put(0b1010, 4);
    w.Put(1, 1);     // enable_order_hint
    w.Put(0b11, 2);  // jnt_comp, ref_frame_mvs
    // With both choice flags 0, both forced values are coded as well: the longest way through this
    // part of the syntax.
    w.Put(0, 1);     // seq_choose_screen_content_tools
    w.Put(1, 1);     // seq_force_screen_content_tools
    w.Put(0, 1);     // seq_choose_integer_mv
    w.Put(1, 1);     // seq_force_integer_mv
    w.Put(6, 3);     // order_hint_bits_minus_1
  }
  w.Put(0b010, 3);  // superres, cdef, restoration
  w.Put(h.highBitdepth, 1);
  if (h.profile == 2 && h.highBitdepth) w.Put(h.twelveBit, 1);
  if (h.profile != 1) w.Put(h.monochrome, 1);
  w.Put(s.colourDescription, 1);
  if (s.colourDescription) {
    w.Put(s.primaries, 8);
    w.Put(s.transfer, 8);
    w.Put(s.matrix, 8);
  }
  // The same three values that let the parser stop early; neither color_range nor any subsampling
  // follows them in the stream.
  const bool srgbIdentity =
      s.colourDescription && s.primaries == 1 && s.transfer == 13 && s.matrix == 0;
  if (h.monochrome) {
    w.Put(0, 1);  // color_range
  } else if (!srgbIdentity) {
    w.Put(1, 1);  // color_range
    if (h.profile == 2 && h.twelveBit) {
      w.Put(h.subsamplingX, 1);
      if (h.subsamplingX) w.Put(h.subsamplingY, 1);
    }
    if (h.subsamplingX && h.subsamplingY) w.Put(h.chromaSamplePosition, 2);
  }
  // The parser does not read from here on; these bits complete the header as an encoder would
  // write it.
  if (!h.monochrome) w.Put(1, 1);  // separate_uv_delta_q
  w.Put(0, 1);                     // film_grain_params_present
  return w.Bytes();
}

// The arguments follow SequenceHeader's member order, which the braces rely on; reordering the
// members would silently mix up neighbours of one type.
SequenceHeader fields(int profile, int level, int tier, bool high, bool twelve, bool mono, int ssx,
                      int ssy, int position) {
  return {profile, level, tier, high, twelve, mono, ssx, ssy, position};
}

// Each case is a round trip through the writer and the parser. The shapes mostly change what comes
// before the colour fields, so a miscounted skip shows up as wrong values there. Cases with a
// level of 7 or less keep tier 0, because no tier bit is written for them.
TEST(ParseSequenceHeader, ReadsTheFieldsOfEveryShape) {
  struct Case {
    std::string name;
    SequenceHeader h;
    Shape shape;
  } cases[] = {
      {"main 4:2:0", fields(0, 4, 0, false, false, false, 1, 1, 1), {}},
      {"level above 7, high tier, timing and decoder model, three operating points",
       fields(0, 13, 1, false, false, false, 1, 1, 2),
       {.timingInfo = true, .decoderModel = true, .extraOperatingPoints = 2}},
      {"timing without decoder model",
       fields(0, 9, 0, true, false, false, 1, 1, 0),
       {.timingInfo = true}},
      {"reduced still picture",
       fields(0, 5, 0, false, false, false, 1, 1, 3),
       {.reducedStillPicture = true}},
      {"frame ids and a colour description",
       fields(0, 8, 1, false, false, false, 1, 1, 1),
       {.frameIds = true, .colourDescription = true, .primaries = 9, .transfer = 16, .matrix = 9}},
      {"high 4:4:4", fields(1, 8, 0, true, false, false, 0, 0, 0), {}},
      {"professional 12-bit 4:2:0", fields(2, 12, 0, true, true, false, 1, 1, 2), {}},
      {"professional 12-bit 4:4:4", fields(2, 12, 0, true, true, false, 0, 0, 0), {}},
      {"professional 12-bit 4:2:2", fields(2, 12, 0, true, true, false, 1, 0, 0), {}},
      {"professional 10-bit 4:2:2", fields(2, 6, 0, true, false, false, 1, 0, 0), {}},
      {"professional 8-bit 4:2:2", fields(2, 6, 0, false, false, false, 1, 0, 0), {}},
      {"monochrome", fields(0, 1, 0, false, false, true, 1, 1, 0), {}},
      {"sRGB identity: 4:4:4",
       fields(1, 8, 0, false, false, false, 0, 0, 0),
       {.colourDescription = true, .primaries = 1, .transfer = 13, .matrix = 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Result<SequenceHeader> got = ParseSequenceHeader(sequenceHeader(c.h, c.shape));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.h);
  }
}

TEST(ParseSequenceHeader, FailsOnAnUnknownProfileAndWhenCutShort) {
  const std::string whole = sequenceHeader(fields(0, 4, 0, false, false, false, 1, 1, 1), {});
  EXPECT_TRUE(ParseSequenceHeader(whole).ok());
  // The whole header has 93 bits in 12 bytes, and the parser needs the first 90. Prefixes of up to
  // 10 bytes, 80 bits, end before the colour fields.
  for (size_t size = 0; size < whole.size() - 1; ++size) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(ParseSequenceHeader(whole.substr(0, size)).ok());
  }
  for (int profile = 3; profile < 8; ++profile) {
    std::string unknown = whole;
    // Replaces the top three bits, the profile, and keeps the other five.
    unknown[0] = static_cast<char>((unknown[0] & 0x1f) | profile << 5);
    EXPECT_FALSE(ParseSequenceHeader(unknown).ok()) << profile;
  }
}

// An OBU of type with its size in one byte.
std::string sized(int type, const std::string& payload) {
  // The 2 is the flag for a size field, so type 6 gives the header byte 0x32. One size byte holds
  // at most 127, which limits the payload.
  return std::string{static_cast<char>(type << 3 | 2), static_cast<char>(payload.size())} + payload;
}

TEST(ConfigRecord, HoldsTheFieldsAndTheSequenceHeaderWithItsSize) {
  const SequenceHeader h = fields(2, 13, 1, true, true, false, 1, 1, 2);
  const std::string payload = sequenceHeader(h, {.timingInfo = true});
  // An OBU without a size runs to the end of the temporal unit, so in that variant it has to come
  // last. Both variants must give the same record, with the size added where it was missing.
  for (bool unsized : {false, true}) {
    SCOPED_TRACE(unsized ? "sequence header last, unsized" : "sized");
    const std::string header = unsized ? std::string(1, kObuSequenceHeader << 3) + payload
                                       : sized(kObuSequenceHeader, payload);
    const std::string tu =
        sized(kObuTemporalDelimiter, "") + (unsized ? header : header + sized(6, "frame"));
    platform::Result<std::string> record = ConfigRecord(tu);
    ASSERT_TRUE(record.ok()) << record.error().Text();
    // The two field bytes come to 0x4d and 0xee. The braces build the string from single
    // characters, so the closing zero byte is kept.
    const std::string want = {'\x81', static_cast<char>(2 << 5 | 13),
                              static_cast<char>(0x80 | 0x40 | 0x20 | 0x08 | 0x04 | 2), '\0'};
    EXPECT_EQ(*record, want + sized(kObuSequenceHeader, payload));
  }
}

TEST(ConfigRecord, FailsWithoutASequenceHeader) {
  for (std::string tu :
       {sized(kObuTemporalDelimiter, "") + sized(6, "frame"), std::string(), std::string("\x80")}) {
    EXPECT_FALSE(ConfigRecord(tu).ok());
  }
}

TEST(SameSequenceHeader, ComparesTheSequenceHeaders) {
  // The payloads are plain text rather than real headers, which works because the comparison never
  // reads their fields.
  const std::string a = sized(kObuSequenceHeader, "header a") + sized(6, "frame 1");
  const std::string a2 = sized(kObuTemporalDelimiter, "") + sized(kObuSequenceHeader, "header a") +
                         sized(6, "frame 2");
  const std::string b = sized(kObuSequenceHeader, "header b") + sized(6, "frame 1");
  const std::string none = sized(6, "frame");
  // An Error is true when it holds a failure, so false here means that the headers agree, even
  // with another OBU in front and different frame data behind.
  EXPECT_FALSE(SameSequenceHeader(a, a2));
  EXPECT_TRUE(SameSequenceHeader(a, b));
  EXPECT_TRUE(SameSequenceHeader(a, none));
  EXPECT_TRUE(SameSequenceHeader(none, a));
}

// The fields of the first sequence header that ffmpeg's trace of the file at path prints.
std::map<std::string, int> tracedSequenceHeader(const std::string& path) {
  // The trace goes to standard error, hence the redirection. The path stands in single quotes and
  // must not contain one itself.
  std::istringstream trace(
      testsupport::CommandOutput("ffmpeg -hide_banner -i '" + path +
                                 "' -c copy -bsf:v trace_headers -frames:v 1 -f null - 2>&1"));
  std::map<std::string, int> fields;
  bool inside = false;
  for (std::string line; std::getline(trace, line);) {
    // Cuts the log prefix at the first "] ". Searching from the end would go wrong on names such
    // as seq_level_idx[0], which have a bracket of their own.
    const std::string text = line.substr(line.find("] ") + 2);
    if (text == "Sequence Header") {
      inside = true;
    } else if (inside && text.find(" = ") == text.npos) {
      // The next line without a value is the heading of another part, so only the first sequence
      // header is read.
      break;
    } else if (inside) {
      std::istringstream words(text);
      std::string position, name;
      words >> position >> name;
      // A line such as "0 seq_profile 000 = 0" gives the name from its second word and the value
      // from behind the last " = ".
      fields[name] = std::stoi(text.substr(text.rfind(" = ") + 3));
    }
  }
  return fields;
}

class ConfigRecordOfEncodedTest : public testsupport::TempDirTest {};

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. The options are added to the common libaom ones.
struct EncodedCase {
  std::string name;
  std::string options;
  int width = 96, height = 64, frames = 3;
  std::string rate = "30";
};

// The pixel formats lead to the different profiles, bit depths and subsamplings. The last case is
// larger and faster to raise the level, since a tier is coded only above level index 7.
const EncodedCase kEncodedCases[] = {
    {"Main420", "-pix_fmt yuv420p"},
    {"Main420TenBits", "-pix_fmt yuv420p10le"},
    {"High444", "-pix_fmt yuv444p"},
    {"Professional422", "-pix_fmt yuv422p"},
    {"Professional420TwelveBits", "-pix_fmt yuv420p12le"},
    {"Professional444TwelveBits", "-pix_fmt yuv444p12le"},
    {"Monochrome", "-pix_fmt gray"},
    {"TimingAndDecoderModel", "-aom-params timing-info=model"},
    {"TimingInfo", "-aom-params timing-info=constant"},
    {"LevelAbove7WithTier", "", 1280, 720, 1, "60"},
};

class ConfigRecordOfEncodingTest : public testsupport::TempDirTest,
                                   public testing::WithParamInterface<EncodedCase> {};

INSTANTIATE_TEST_SUITE_P(Encodings, ConfigRecordOfEncodingTest, testing::ValuesIn(kEncodedCases),
                         [](const auto& info) { return info.param.name; });

TEST_P(ConfigRecordOfEncodingTest, AgreesWithFFmpegsReadingOfTheSequenceHeader) {
  const EncodedCase& c = GetParam();
  const std::string path = Path("in.ivf");
  ASSERT_TRUE(testsupport::EncodeTestPattern(
      path, "-c:v libaom-av1 -usage realtime -cpu-used 8 " + c.options, c.frames, c.width, c.height,
      c.rate));
  const std::vector<testsupport::EncodedFrame> frames = testsupport::ReadFrames(path);
  ASSERT_FALSE(frames.empty());
  platform::Result<std::string> record = ConfigRecord(frames[0].data);
  ASSERT_TRUE(record.ok()) << record.error().Text();
  ASSERT_GT(record->size(), 4u);
  std::map<std::string, int> traced = tracedSequenceHeader(path);
  // Guards the comparisons below: looking up a missing name in the map yields 0, so an empty trace
  // could agree with a record of zeros. For the tier and the chroma position that 0 is wanted, as
  // a stream that does not code them leaves them 0 in the record.
  ASSERT_TRUE(traced.count("seq_profile"));
  // The subsampling is mostly implied rather than coded, so the expected values come from the
  // pixel format instead of the trace.
  const std::string pixels = testsupport::Probe(path, "stream=pix_fmt")[0]["pix_fmt"];
  const auto bit = [&](int byte, int shift) { return (*record)[byte] >> shift & 1; };
  EXPECT_EQ((*record)[0], '\x81');
  EXPECT_EQ(static_cast<uint8_t>((*record)[1]) >> 5, traced["seq_profile"]);
  EXPECT_EQ((*record)[1] & 0x1f, traced["seq_level_idx[0]"]);
  EXPECT_EQ(bit(2, 7), traced["seq_tier[0]"]);
  EXPECT_EQ(bit(2, 6), traced["high_bitdepth"]);
  EXPECT_EQ(bit(2, 5), pixels.ends_with("12le"));
  EXPECT_EQ(bit(2, 4), pixels.starts_with("gray"));
  // Horizontal subsampling is set for 4:2:0, 4:2:2 and monochrome; the vertical one below is not
  // set for 4:2:2.
  EXPECT_EQ(bit(2, 3), !pixels.starts_with("yuv444"));
  EXPECT_EQ(bit(2, 2), pixels.starts_with("yuv420") || pixels.starts_with("gray"));
  EXPECT_EQ((*record)[2] & 3, traced["chroma_sample_position"]);
  EXPECT_EQ((*record)[3], '\0');
  // The configuration's OBU is the stream's own sequence header, which has its size already.
  const std::string configObu = record->substr(4);
  EXPECT_EQ(configObu[0] >> 3 & 0xf, kObuSequenceHeader);
  EXPECT_NE(frames[0].data.find(configObu), std::string::npos);
  EXPECT_FALSE(SameSequenceHeader(frames[0].data, frames[0].data));
}

TEST_F(ConfigRecordOfEncodedTest, SequenceHeadersOfOtherSettingsDiffer) {
  const std::string first = Path("first.ivf"), other = Path("other.ivf");
  // A key frame interval of 2 over three frames makes the first and the third key frames, so one
  // encoder's repeated sequence header can be compared with itself.
  ASSERT_TRUE(testsupport::EncodeTestPattern(first, "-c:v libaom-av1 -cpu-used 8 -g 2", 3, 96, 64));
  ASSERT_TRUE(testsupport::EncodeTestPattern(other, "-c:v libaom-av1 -cpu-used 8", 1, 112, 64));
  const auto frames = testsupport::ReadFrames(first);
  ASSERT_EQ(frames.size(), 3u);
  ASSERT_TRUE(frames[2].key);
  EXPECT_FALSE(SameSequenceHeader(frames[0].data, frames[2].data));
  // The other stream is 112 pixels wide instead of 96, and the sequence header holds the maximum
  // frame width, so the payloads must differ.
  EXPECT_TRUE(SameSequenceHeader(frames[0].data, testsupport::ReadFrames(other).at(0).data));
}

}  // namespace
}  // namespace tavrel::encoder::av1
