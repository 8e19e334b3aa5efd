// The NAL units of H.264 in its two framings: the Annex B byte stream (each unit after a start
// code 00 00 01 or 00 00 00 01, as the media recorder and WebCodecs' 'annexb' format give it), and
// length-prefixed samples ("AVCC": each unit after its size in 1, 2 or 4 bytes, as MP4 and
// WebCodecs' 'avc' format have it).
//
// Pure functions; safe to call from any thread.
#ifndef TAVREL_ENCODER_H264_NAL_H_
#define TAVREL_ENCODER_H264_NAL_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tavrel::encoder::h264 {

inline constexpr int kNalIdr = 5;
inline constexpr int kNalSps = 7;
inline constexpr int kNalPps = 8;
inline constexpr int kNalAud = 9;

// The nal_unit_type of a unit; 0 for an empty one.
int NalType(std::string_view nal);

// The units of an Annex B stream, without their start codes and the zero bytes that may trail
// them; bytes before the first start code are dropped. The views point into stream.
std::vector<std::string_view> SplitAnnexB(std::string_view stream);

// The units of stream, each after its size in 4 bytes.
std::string AnnexBToLengthPrefixed(std::string_view stream);

// Appends nal after its size in lengthSize bytes. REQUIRES: the size fits.
void AppendLengthPrefixed(std::string& out, std::string_view nal, int lengthSize);

// The units of a length-prefixed sample, each after its size in lengthSize (1, 2 or 4) bytes.
// Fails when a size runs past the end or a unit is empty. The views point into sample.
[[nodiscard]] platform::Result<std::vector<std::string_view>> SplitLengthPrefixed(
    std::string_view sample, int lengthSize);

// The payload of nal without its emulation prevention bytes (the 03 of each 00 00 03).
std::string RawPayload(std::string_view nal);

}  // namespace tavrel::encoder::h264

#endif  // TAVREL_ENCODER_H264_NAL_H_
