// What a container says of an AV1 stream: the fields of its sequence header that the
// AV1CodecConfigurationRecord ('av1C', a Matroska track's CodecPrivate) holds, that record made
// from a key frame's sequence header, and the check that a later key frame (of another encoder)
// carries the same sequence header as the first.
//
// Pure functions; safe to call from any thread.
#ifndef TAVREL_ENCODER_AV1_CONFIG_H_
#define TAVREL_ENCODER_AV1_CONFIG_H_

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tavrel::encoder::av1 {

// The fields of a sequence header that the configuration record repeats; for an operating point,
// those of the first.
struct SequenceHeader {
  int profile = 0;  // seq_profile
  int level = 0;    // seq_level_idx[0]
  int tier = 0;     // seq_tier[0]
  bool highBitdepth = false;
  bool twelveBit = false;
  bool monochrome = false;
  int subsamplingX = 0;
  int subsamplingY = 0;
  int chromaSamplePosition = 0;

  bool operator==(const SequenceHeader&) const = default;
};

// Reads the payload of a sequence header OBU. Fails when it ends early or holds an unknown
// profile.
[[nodiscard]] platform::Result<SequenceHeader> ParseSequenceHeader(std::string_view payload);

// The AV1CodecConfigurationRecord of the stream whose key frame (a temporal unit) is keyFrame:
// four bytes of fields from its sequence header, then that sequence header OBU, with its size, as
// the record's configOBUs. Fails when keyFrame does not parse or holds no sequence header.
[[nodiscard]] platform::Result<std::string> ConfigRecord(std::string_view keyFrame);

// Fails when the sequence header of laterKeyFrame differs from that of firstKeyFrame (or either
// has none or does not parse): a decoder set up from the first would decode the later frames
// wrongly.
platform::Error SameSequenceHeader(std::string_view firstKeyFrame, std::string_view laterKeyFrame);

}  // namespace tavrel::encoder::av1

#endif  // TAVREL_ENCODER_AV1_CONFIG_H_
