/*
 * Checks the configuration code against the record that ffmpeg's MP4 muxer writes for x264
 * streams, and against hand-built input that must be refused. The fixture encodes a test pattern
 * into its temporary directory and returns the first frame, from which SplitAnnexB and AVCConfigOf
 * make a configuration. The tests without the fixture run no encoder: they edit a valid record
 * into malformed ones or fill in configurations field by field.
 */
#include "encoder/h264/avc_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/h264/nal.h"
#include "tests/support/encoded.h"
#include "tests/support/media.h"
#include "tests/support/temp_dir_test.h"

namespace tavrel::encoder::h264 {
namespace {

using namespace std::string_literals;

class AVCConfigTest : public testsupport::TempDirTest {
 protected:
  // The first frame of the test pattern encoded by x264 with options.
  std::string firstFrame(const std::string& options, int width = 96,
                         const std::string& name = "in") {
    // The name keeps several streams apart within one test; the default gives in.h264, the path
    // later passed to ffmpegsRecord.
    const std::string path = Path(name + ".h264");
    EXPECT_TRUE(testsupport::EncodeTestPattern(path, "-c:v libx264 " + options, 2, width, 64));
    const std::vector<testsupport::EncodedFrame> frames = testsupport::ReadFrames(path);
    return frames.empty() ? "" : frames[0].data;
  }

  // The avcC record that ffmpeg's own MP4 muxer writes for the stream at path.
  std::string ffmpegsRecord(const std::string& path) {
    const std::string mp4 = Path("ffmpeg.mp4");
    testsupport::CommandOutput("ffmpeg -v error -y -i '" + path + "' -c copy '" + mp4 + "'");
    std::ostringstream bytes;
    bytes << std::ifstream(mp4, std::ios::binary).rdbuf();
    const std::string file = bytes.str();
    // An MP4 box is a 4-byte big-endian size, a 4-byte type and the content, so the size ends
    // right before the type. If the box is not found, the empty result makes the caller's
    // comparison fail.
    const size_t at = file.find("avcC");
    if (at == file.npos || at < 4) return "";
    // Only the low two bytes of the size are read, enough for a box below 64 KiB. The size counts
    // the 8-byte box header, so a 48-byte box holds a 40-byte record.
    const size_t size =
        static_cast<uint8_t>(file[at - 2]) << 8 | static_cast<uint8_t>(file[at - 1]);
    return file.substr(at + 4, size - 8);
  }
};

TEST_F(AVCConfigTest, RecordsOfInBandParameterSetsAreFFmpegsOwn) {
  struct Case {
    std::string options;
    int profile;
  } cases[] = {
      {"-profile:v baseline", 66},
      {"-profile:v main -bf 0", 77},
      {"-bf 0", 100},
      {"-pix_fmt yuv420p10le -bf 0", 110},
      {"-pix_fmt yuv422p -bf 0", 122},
      {"-pix_fmt yuv444p -bf 0", 244},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string frame = firstFrame(c.options);
    const std::vector<std::string_view> nals = SplitAnnexB(frame);
    platform::Result<AVCConfig> config = AVCConfigOf(nals);
    ASSERT_TRUE(config.ok()) << config.error().Text();
    EXPECT_EQ(config->profile, c.profile);
    EXPECT_EQ(config->lengthSize, 4);
    platform::Result<std::string> record = AVCConfigRecord(*config);
    ASSERT_TRUE(record.ok()) << record.error().Text();
    EXPECT_EQ(*record, ffmpegsRecord(Path("in.h264")));
    platform::Result<AVCConfig> parsed = ParseAVCConfig(*record);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    // Holds even when the record ends in chroma fields, because ParseAVCConfig does not keep them.
    EXPECT_EQ(*parsed, *config);
  }
}

TEST_F(AVCConfigTest, ParameterSetsOfLikeEncodersMatchAndOfOthersDiffer) {
  // The encoded string and the views into it last until the end of the statement; the
  // configuration holds copies and stays usable.
  platform::Result<AVCConfig> first = AVCConfigOf(SplitAnnexB(firstFrame("", 96, "a")));
  platform::Result<AVCConfig> same = AVCConfigOf(SplitAnnexB(firstFrame("", 96, "b")));
  // The SPS states the width in macroblocks: 96 pixels are 6 and 112 are 7.
  platform::Result<AVCConfig> larger = AVCConfigOf(SplitAnnexB(firstFrame("", 112, "c")));
  // The entropy coder is a PPS field. The PPS message expected below is reached only when the SPS
  // are equal.
  platform::Result<AVCConfig> noCabac = AVCConfigOf(SplitAnnexB(firstFrame("-coder 0", 96, "d")));
  ASSERT_TRUE(first.ok() && same.ok() && larger.ok() && noCabac.ok());
  EXPECT_FALSE(SameParameterSets(*first, *same));
  platform::Error sps = SameParameterSets(*first, *larger);
  EXPECT_NE(sps.Text().find("sequence parameter set"), std::string::npos) << sps.Text();
  platform::Error pps = SameParameterSets(*first, *noCabac);
  EXPECT_NE(pps.Text().find("picture parameter set"), std::string::npos) << pps.Text();
  AVCConfig shorter = *first;
  shorter.lengthSize = 2;
  EXPECT_TRUE(SameParameterSets(*first, shorter));
}

TEST(AVCConfig, ParsingFailsOnMalformedRecords) {
  AVCConfig config;
  // Baseline makes the record end with its PPS, at 6 + 7 + 1 + 6 = 20 bytes. With chroma fields
  // behind the PPS, a cut among them would still parse and the loop over sizes below would fail.
  config.profile = 66;
  config.compatibility = 0xc0;
  config.level = 30;
  config.sps = {"\x67\x42\xc0\x1e\xd9"s};
  config.pps = {"\x68\xce\x3c\x80"s};
  platform::Result<std::string> record = AVCConfigRecord(config);
  ASSERT_TRUE(record.ok()) << record.error().Text();
  ASSERT_TRUE(ParseAVCConfig(*record).ok());
  // Byte 4 holds the length size, where fe means 3 bytes, and byte 5 the SPS count, where e0 means
  // none. The last 7 bytes are the PPS count, size and data.
  struct Case {
    std::string name;
    std::string record;
  } cases[] = {
      {"version 0", "\0"s + record->substr(1)},
      {"3-byte sizes", record->substr(0, 4) + "\xfe" + record->substr(5)},
      {"no SPS", record->substr(0, 5) + "\xe0\x01\0\x04\x68\xce\x3c\x80"s},
      {"no PPS", record->substr(0, record->size() - 7) + "\0"s},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseAVCConfig(c.record).ok());
  }
  for (size_t size = 0; size < record->size(); ++size) {
    EXPECT_FALSE(ParseAVCConfig(record->substr(0, size)).ok()) << size;
  }
}

TEST(AVCConfig, BuildingFailsWithoutParameterSets) {
  // The three inputs are an IDR unit alone, an SPS without a PPS, and an SPS of 2 bytes where 4
  // are needed.
  EXPECT_FALSE(AVCConfigOf(std::vector<std::string_view>{"\x65idr"}).ok());
  EXPECT_FALSE(AVCConfigOf(std::vector<std::string_view>{"\x67\x42\xc0\x1e", "\x65"}).ok());
  EXPECT_FALSE(AVCConfigOf(std::vector<std::string_view>{"\x67\x42", "\x68\xce"}).ok());
  AVCConfig none;
  EXPECT_FALSE(AVCConfigRecord(none).ok());
  AVCConfig huge;
  huge.profile = 66;
  // 70004 bytes, beyond the 65535 that a 16-bit size can state.
  huge.sps = {"\x67\x42\xc0\x1e"s + std::string(70000, 'x')};
  huge.pps = {"\x68"s};
  EXPECT_FALSE(AVCConfigRecord(huge).ok());
  AVCConfig cut;
  cut.profile = 100;
  cut.sps = {"\x67\x64\0\x1e"s};  // a High profile SPS ends before its chroma format
  cut.pps = {"\x68"s};
  EXPECT_FALSE(AVCConfigRecord(cut).ok());
}

TEST(WithParameterSets, PutsThemInFrontInTheSamplesLengths) {
  AVCConfig config;
  config.sps = {"\x67sps"s};
  config.pps = {"\x68pps1"s, "\x68pps2"s};
  for (int lengthSize : {1, 2, 4}) {
    SCOPED_TRACE(lengthSize);
    config.lengthSize = lengthSize;
    std::string sample;
    AppendLengthPrefixed(sample, "\x65idr", lengthSize);
    platform::Result<std::string> with = WithParameterSets(config, sample);
    ASSERT_TRUE(with.ok());
    platform::Result<std::vector<std::string_view>> units = SplitLengthPrefixed(*with, lengthSize);
    ASSERT_TRUE(units.ok());
    EXPECT_EQ(*units,
              (std::vector<std::string_view>{"\x67sps", "\x68pps1", "\x68pps2", "\x65idr"}));
  }
  config.lengthSize = 1;
  // 256 bytes, one more than a 1-byte length can state.
  config.sps = {"\x67"s + std::string(255, 's')};
  EXPECT_FALSE(WithParameterSets(config, "").ok());
}

}  // namespace
}  // namespace tavrel::encoder::h264
