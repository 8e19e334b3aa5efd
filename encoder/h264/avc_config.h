// The AVCDecoderConfigurationRecord ('avcC'): what a decoder needs before the first H.264 sample,
// namely the profile, the level, the size of the samples' length fields and the parameter sets.
// WebCodecs' 'avc' format gives it as the decoder configuration's description; for an Annex B
// stream it is built from the parameter sets that the key frame carries. Parallel encoders each
// make their own, so a later segment's is checked against the first's.
//
// Values are plain data; the functions are pure and safe to call from any thread.
#ifndef TAVREL_ENCODER_H264_AVC_CONFIG_H_
#define TAVREL_ENCODER_H264_AVC_CONFIG_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tavrel::encoder::h264 {

struct AVCConfig {
  uint8_t profile = 0;        // profile_idc of the first SPS
  uint8_t compatibility = 0;  // its constraint flags
  uint8_t level = 0;          // its level_idc
  int lengthSize = 4;         // bytes of a sample's NAL unit sizes: 1, 2 or 4
  std::vector<std::string> sps;
  std::vector<std::string> pps;

  bool operator==(const AVCConfig&) const = default;
};

// Reads a record. Fails on a version other than 1, a length size of 3, no SPS or PPS, and on a
// record cut short.
[[nodiscard]] platform::Result<AVCConfig> ParseAVCConfig(std::string_view record);

// The configuration of the SPS and PPS among nals (with 4-byte lengths). Fails when either is
// missing or the SPS is shorter than its first fields.
[[nodiscard]] platform::Result<AVCConfig> AVCConfigOf(std::span<const std::string_view> nals);

// The record of config; for a profile other than Baseline, Main and Extended with the chroma
// format and bit depths read from its first SPS. Fails when config has no SPS or PPS, when a
// parameter set is 64 KiB or more, or the SPS does not parse.
[[nodiscard]] platform::Result<std::string> AVCConfigRecord(const AVCConfig& config);

// Fails, naming what differs, when later's parameter sets or length size are not those of first:
// samples encoded with later's would decode wrongly with first's.
platform::Error SameParameterSets(const AVCConfig& first, const AVCConfig& later);

// sample (length-prefixed as config says) with config's SPS and PPS in front: a key frame that
// carries its parameter sets in-band, as an 'avc3' track's may. Fails when a parameter set is too
// large for the length field.
[[nodiscard]] platform::Result<std::string> WithParameterSets(const AVCConfig& config,
                                                              std::string_view sample);

}  // namespace tavrel::encoder::h264

#endif  // TAVREL_ENCODER_H264_AVC_CONFIG_H_
