/*
 * Converts H.264 decoder configurations between their binary record and AVCConfig, compares them,
 * and puts their parameter sets in front of samples. ParseAVCConfig walks a record with
 * RecordReader, whose failure flag stays set, so one check after the last read covers them all.
 * AVCConfigOf instead collects the sets from NAL units, and AVCConfigRecord serialises a
 * configuration, taking the chroma fields from its first SPS. AVCConfig owns copies of the sets,
 * so it may outlive the bytes it came from.
 */
#include "encoder/h264/avc_config.h"

#include <algorithm>
#include <iterator>

#include "encoder/h264/nal.h"
#include "encoder/media/bit_reader.h"

namespace tavrel::encoder::h264 {

using platform::Error;
using platform::Result;

namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kMaxParameterSet = 0xffff;

// Reads big-endian numbers and sized byte strings from the front of a record.
class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : rest_(bytes) {}
  uint8_t Byte() {
    std::string_view byte = Take(1);
    return byte.empty() ? 0 : static_cast<uint8_t>(byte[0]);
  }
  // A request beyond the end consumes nothing and sets the flag for good. Later, shorter reads may
  // still succeed, and Byte gives 0 on failure, so only Failed() tells whether the values can be
  // relied on.
  std::string_view Take(size_t n) {
    if (n > rest_.size()) {
      failed_ = true;
      return {};
    }
    std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }
  // A parameter set after its 16-bit size.
  std::string ParameterSet() {
    const size_t size = size_t{Byte()} << 8 | Byte();
    return std::string(Take(size));
  }
  bool Failed() const { return failed_; }

 private:
  std::string_view rest_;
  bool failed_ = false;
};

// The profiles whose SPS carries the chroma format and bit depths; the others are 4:2:0 at 8 bits.
constexpr uint8_t kChromaFormatProfiles[] = {100, 110, 122, 244, 44,  83, 86,
                                             118, 128, 138, 139, 134, 135};

struct ChromaFormat {
  uint64_t format = 1;  // 4:2:0
  uint64_t lumaDepthMinus8 = 0;
  uint64_t chromaDepthMinus8 = 0;
};

// Needs a non-empty SPS, since the header byte is skipped; AVCConfigRecord checks that first.
// Emulation prevention bytes must go before the bits are read, or the fields after one would
// shift.
Result<ChromaFormat> chromaFormat(std::string_view sps) {
  const std::string raw = RawPayload(sps.substr(1));
  media::BitReader r(raw);
  const auto profile = static_cast<uint8_t>(r.Bits(8));
  r.Bits(16);     // constraint flags, level_idc
  r.ExpGolomb();  // seq_parameter_set_id
  ChromaFormat f;
  if (std::ranges::find(kChromaFormatProfiles, profile) != std::end(kChromaFormatProfiles)) {
    f.format = r.ExpGolomb();
    if (f.format == 3) r.Bits(1);  // separate_colour_plane_flag
    f.lumaDepthMinus8 = r.ExpGolomb();
    f.chromaDepthMinus8 = r.ExpGolomb();
  }
  // These limits also let AVCConfigRecord OR the values into 2-bit and 3-bit fields without
  // touching the bits above them.
  if (r.Failed() || f.format > 3 || f.lumaDepthMinus8 > 6 || f.chromaDepthMinus8 > 6) {
    return Error::New("SPS does not parse");
  }
  return f;
}

void appendParameterSets(std::string& out, const std::vector<std::string>& sets) {
  for (const std::string& set : sets) {
    // The size goes high byte first, 300 as 01 2c. The casts drop higher bits, so callers must
    // have checked kMaxParameterSet.
    out.push_back(static_cast<char>(set.size() >> 8));
    out.push_back(static_cast<char>(set.size()));
    out.append(set);
  }
}

}  // namespace

Result<AVCConfig> ParseAVCConfig(std::string_view record) {
  RecordReader r(record);
  if (r.Byte() != kVersion) return Error::New("avcC record of an unknown version");
  AVCConfig c;
  c.profile = r.Byte();
  c.compatibility = r.Byte();
  c.level = r.Byte();
  // The low two bits hold the size less one: ff gives 4, and fe gives 3, which is refused below.
  c.lengthSize = (r.Byte() & 3) + 1;
  // The counts are at most 31 and 255, so the loops stay short even when the record has run out
  // and the reads yield empty sets.
  for (int n = r.Byte() & 0x1f; n > 0; --n) c.sps.push_back(r.ParameterSet());
  for (int n = r.Byte(); n > 0; --n) c.pps.push_back(r.ParameterSet());
  if (r.Failed()) return Error::New("avcC record cut short");
  if (c.lengthSize == 3) return Error::New("avcC record with 3-byte NAL unit sizes");
  if (c.sps.empty() || c.pps.empty()) return Error::New("avcC record without SPS or PPS");
  return c;
}

Result<AVCConfig> AVCConfigOf(std::span<const std::string_view> nals) {
  AVCConfig c;
  for (std::string_view nal : nals) {
    if (NalType(nal) == kNalSps) c.sps.emplace_back(nal);
    if (NalType(nal) == kNalPps) c.pps.emplace_back(nal);
  }
  if (c.sps.empty() || c.pps.empty()) return Error::New("key frame without SPS or PPS");
  if (c.sps[0].size() < 4) return Error::New("SPS cut short");
  // Index 0 is the NAL header, so 67 42 c0 1e gives profile 66, compatibility 0xc0 and level 30.
  c.profile = static_cast<uint8_t>(c.sps[0][1]);
  c.compatibility = static_cast<uint8_t>(c.sps[0][2]);
  c.level = static_cast<uint8_t>(c.sps[0][3]);
  return c;
}

Result<std::string> AVCConfigRecord(const AVCConfig& config) {
  if (config.sps.empty() || config.pps.empty()) return Error::New("no SPS or PPS");
  if (config.sps.size() > 31 || config.pps.size() > 255)
    return Error::New("too many parameter sets");
  for (const auto* sets : {&config.sps, &config.pps}) {
    for (const std::string& set : *sets) {
      if (set.empty() || set.size() > kMaxParameterSet)
        return Error::New("parameter set too large");
    }
  }
  // Parsed for every profile, so a malformed SPS fails even where no chroma fields are written.
  Result<ChromaFormat> chroma = chromaFormat(config.sps[0]);
  if (!chroma.ok()) return chroma.error();
  // The unused high bits are ones: a length size of 4 gives ff, and one SPS gives e1.
  std::string out = {static_cast<char>(kVersion),
                     static_cast<char>(config.profile),
                     static_cast<char>(config.compatibility),
                     static_cast<char>(config.level),
                     static_cast<char>(0xfc | (config.lengthSize - 1)),
                     static_cast<char>(0xe0 | config.sps.size())};
  appendParameterSets(out, config.sps);
  out.push_back(static_cast<char>(config.pps.size()));
  appendParameterSets(out, config.pps);
  // Baseline, Main and Extended records end after the parameter sets.
  if (config.profile != 66 && config.profile != 77 && config.profile != 88) {
    // For 4:2:0 at 10 bits these three bytes are fd, fa and fa.
    out.push_back(static_cast<char>(0xfc | chroma->format));
    out.push_back(static_cast<char>(0xf8 | chroma->lumaDepthMinus8));
    out.push_back(static_cast<char>(0xf8 | chroma->chromaDepthMinus8));
    out.push_back(0);  // no SPS extensions
  }
  return out;
}

// Sets compare by count, order and bytes, and the SPS difference is reported before a PPS one.
// Profile and level are not compared separately; AVCConfigOf copies them from the first SPS.
Error SameParameterSets(const AVCConfig& first, const AVCConfig& later) {
  if (later.sps != first.sps) {
    return Error::New("a later segment's H.264 sequence parameter set differs from the first's");
  }
  if (later.pps != first.pps) {
    return Error::New("a later segment's H.264 picture parameter set differs from the first's");
  }
  if (later.lengthSize != first.lengthSize) {
    return Error::New("a later segment's H.264 NAL unit length size differs from the first's");
  }
  return Error();
}

Result<std::string> WithParameterSets(const AVCConfig& config, std::string_view sample) {
  // One byte allows 255, two allow 65535. Four is a separate case because shifting a 32-bit 1 by
  // 32 is undefined.
  const uint64_t largest = config.lengthSize == 4 ? UINT32_MAX : (1u << 8 * config.lengthSize) - 1;
  std::string out;
  for (const auto* sets : {&config.sps, &config.pps}) {
    for (const std::string& set : *sets) {
      if (set.size() > largest) return Error::New("parameter set too large for its length field");
      AppendLengthPrefixed(out, set, config.lengthSize);
    }
  }
  out.append(sample);
  return out;
}

}  // namespace tavrel::encoder::h264
