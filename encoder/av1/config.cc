/*
 * Reads an AV1 sequence header bit by bit and packs the fields that a container repeats into a
 * configuration record, which ends with the header OBU itself. The syntax has no offsets, so the
 * helpers share one BitReader and must run in bitstream order: a wrong bit count in a skipped
 * field shifts every field read after it. ParseSequenceHeader runs them and asks for the reader's
 * failure once they are done. The comparison of two key frames takes a shorter path: it finds both
 * sequence header OBUs and compares their payloads without reading any field.
 */
#include "encoder/av1/config.h"

#include "encoder/av1/obu.h"
#include "encoder/media/bit_reader.h"

namespace tavrel::encoder::av1 {

using media::BitReader;
using platform::Error;
using platform::Result;

namespace {

// The profile is a three-bit field, so 3 to 7 can be coded and must be turned away.
constexpr int kMaxProfile = 2;
// color_config's values that imply 4:4:4 without reading the subsampling.
constexpr uint64_t kPrimariesBT709 = 1;
constexpr uint64_t kTransferSRGB = 13;
constexpr uint64_t kMatrixIdentity = 0;

// Skips the operating points after the timing information, keeping the first one's level and
// tier.
void readOperatingPoints(BitReader& r, SequenceHeader& h) {
  // The decoder model flag is nested in the timing information: without the latter it stays false,
  // and no operating point carries buffer delays.
  bool decoderModelInfo = false;
  int bufferDelayLength = 0;
  if (r.Flag()) {                 // timing_info_present_flag
    r.Bits(32);                   // num_units_in_display_tick
    r.Bits(32);                   // time_scale
    if (r.Flag()) r.ExpGolomb();  // equal_picture_interval, num_ticks_per_picture_minus_1
    decoderModelInfo = r.Flag();
    if (decoderModelInfo) {
      // Coded as the length minus one: a 9 here makes each delay below 10 bits long.
      bufferDelayLength = static_cast<int>(r.Bits(5)) + 1;
      r.Bits(32);  // num_units_in_decoding_tick
      r.Bits(5);   // buffer_removal_time_length_minus_1
      r.Bits(5);   // frame_presentation_time_length_minus_1
    }
  }
  const bool initialDisplayDelay = r.Flag();
  const int points = static_cast<int>(r.Bits(5)) + 1;
  for (int i = 0; i < points && !r.Failed(); ++i) {
    r.Bits(12);  // operating_point_idc
    const int level = static_cast<int>(r.Bits(5));
    // The tier bit is coded only for a level index above 7; reading it at level 5 would eat the
    // first bit of the next field.
    const int tier = level > 7 ? static_cast<int>(r.Bits(1)) : 0;
    if (i == 0) {
      h.level = level;
      h.tier = tier;
    }
    if (decoderModelInfo && r.Flag()) {
      r.Bits(bufferDelayLength);  // decoder_buffer_delay
      r.Bits(bufferDelayLength);  // encoder_buffer_delay
      r.Bits(1);                  // low_delay_mode_flag
    }
    if (initialDisplayDelay && r.Flag()) r.Bits(4);  // initial_display_delay_minus_1
  }
}

// Skips the frame size and the coding tools, up to color_config.
void skipToColourConfig(BitReader& r, bool reducedStillPicture) {
  const int widthBits = static_cast<int>(r.Bits(4)) + 1;
  const int heightBits = static_cast<int>(r.Bits(4)) + 1;
  r.Bits(widthBits);                                    // max_frame_width_minus_1
  r.Bits(heightBits);                                   // max_frame_height_minus_1
  if (!reducedStillPicture && r.Flag()) r.Bits(4 + 3);  // frame id lengths
  r.Bits(3);  // use_128x128_superblock, enable_filter_intra, enable_intra_edge_filter
  if (!reducedStillPicture) {
    r.Bits(4);  // interintra, masked compound, warped motion, dual filter
    const bool orderHint = r.Flag();
    if (orderHint) r.Bits(2);  // enable_jnt_comp, enable_ref_frame_mvs
    const bool chooseScreenContentTools = r.Flag();
    // The short circuit matters: the forced value is coded only when the choice flag is 0.
    const bool screenContentTools = chooseScreenContentTools || r.Flag();
    if (screenContentTools && !r.Flag()) r.Bits(1);  // seq_choose_integer_mv, its forced value
    if (orderHint) r.Bits(3);                        // order_hint_bits_minus_1
  }
  r.Bits(3);  // enable_superres, enable_cdef, enable_restoration
}

// Fields that are not coded keep SequenceHeader's zeros unless the profile implies another value;
// profile 1 thus ends as 4:4:4 with both subsamplings 0.
void readColourConfig(BitReader& r, SequenceHeader& h) {
  h.highBitdepth = r.Flag();
  if (h.profile == 2 && h.highBitdepth) h.twelveBit = r.Flag();
  if (h.profile != 1) h.monochrome = r.Flag();
  uint64_t primaries = 2, transfer = 2, matrix = 2;  // unspecified
  if (r.Flag()) {                                    // color_description_present_flag
    primaries = r.Bits(8);
    transfer = r.Bits(8);
    matrix = r.Bits(8);
  }
  if (h.monochrome) {
    h.subsamplingX = h.subsamplingY = 1;
    return;
  }
  // Without a colour description all three values are 2, which cannot match.
  if (primaries == kPrimariesBT709 && transfer == kTransferSRGB && matrix == kMatrixIdentity) {
    return;  // 4:4:4, full range
  }
  r.Bits(1);  // color_range
  if (h.profile == 0) {
    h.subsamplingX = h.subsamplingY = 1;
  } else if (h.profile == 2) {
    // At 8 or 10 bits profile 2 means 4:2:2, X 1 and Y 0, with nothing coded. At 12 bits X is
    // coded, and Y only after an X of 1.
    h.subsamplingX = 1;
    if (h.twelveBit) {
      h.subsamplingX = static_cast<int>(r.Bits(1));
      if (h.subsamplingX != 0) h.subsamplingY = static_cast<int>(r.Bits(1));
    }
  }
  if (h.subsamplingX != 0 && h.subsamplingY != 0) {
    h.chromaSamplePosition = static_cast<int>(r.Bits(2));
  }
}

// The first sequence header OBU of temporalUnit.
Result<Obu> sequenceHeaderObu(std::string_view temporalUnit) {
  Result<std::vector<Obu>> obus = ParseObus(temporalUnit);
  if (!obus.ok()) return obus.error();
  for (const Obu& obu : *obus) {
    if (obu.type == kObuSequenceHeader) return obu;
  }
  return Error::New("no sequence header in the key frame");
}

}  // namespace

Result<SequenceHeader> ParseSequenceHeader(std::string_view payload) {
  BitReader r(payload);
  SequenceHeader h;
  h.profile = static_cast<int>(r.Bits(3));
  if (h.profile > kMaxProfile) return Error::New("unknown AV1 profile");
  r.Bits(1);  // still_picture
  const bool reducedStillPicture = r.Flag();
  if (reducedStillPicture) {
    h.level = static_cast<int>(r.Bits(5));
  } else {
    readOperatingPoints(r, h);
  }
  skipToColourConfig(r, reducedStillPicture);
  readColourConfig(r, h);
  // One check covers all the reads above. Nothing after the chroma sample position is read, so the
  // fields that follow it are not checked.
  if (r.Failed()) return Error::New("sequence header cut short");
  return h;
}

Result<std::string> ConfigRecord(std::string_view keyFrame) {
  Result<Obu> obu = sequenceHeaderObu(keyFrame);
  if (!obu.ok()) return obu.error();
  Result<SequenceHeader> parsed = ParseSequenceHeader(obu->payload);
  if (!parsed.ok()) return parsed.error();
  const SequenceHeader& h = *parsed;
  std::string out;
  out.push_back(static_cast<char>(0x81));  // marker, version 1
  // Profile 2 at level 13 gives 0x4d; the level fills the low five bits.
  out.push_back(static_cast<char>(h.profile << 5 | h.level));
  out.push_back(static_cast<char>(h.tier << 7 | h.highBitdepth << 6 | h.twelveBit << 5 |
                                  h.monochrome << 4 | h.subsamplingX << 3 | h.subsamplingY << 2 |
                                  h.chromaSamplePosition));
  out.push_back(0);  // no initial presentation delay
  // WithSize matters for an OBU that ran to the end of its temporal unit without a size field.
  out.append(WithSize(*obu));
  return out;
}

Error SameSequenceHeader(std::string_view firstKeyFrame, std::string_view laterKeyFrame) {
  Result<Obu> first = sequenceHeaderObu(firstKeyFrame);
  if (!first.ok()) return first.error().Wrap("the first segment");
  Result<Obu> later = sequenceHeaderObu(laterKeyFrame);
  if (!later.ok()) return later.error().Wrap("a later segment");
  // Only payloads are compared, so a size field present in one stream and absent in the other
  // makes no difference.
  if (first->payload != later->payload) {
    return Error::New("a later segment's AV1 sequence header differs from the first segment's");
  }
  return Error();
}

}  // namespace tavrel::encoder::av1
