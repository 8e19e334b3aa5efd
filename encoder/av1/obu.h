// The open bitstream units (OBUs) of an AV1 temporal unit, as encoders give them: each with its
// header and, but for the last, its size (the low overhead bitstream format).
//
// Pure functions; safe to call from any thread.
#ifndef TAVREL_ENCODER_AV1_OBU_H_
#define TAVREL_ENCODER_AV1_OBU_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tavrel::encoder::av1 {

inline constexpr int kObuSequenceHeader = 1;
inline constexpr int kObuTemporalDelimiter = 2;
inline constexpr int kObuTileList = 8;
inline constexpr int kObuPadding = 15;

// One OBU; the views point into the temporal unit.
struct Obu {
  int type = 0;
  std::string_view header;   // the header bytes, with the extension byte when present
  std::string_view payload;  // the bytes after the header and the size
  std::string_view bytes;    // all of the OBU
};

// The OBUs of temporalUnit. Fails on a set forbidden bit, a size that is malformed or runs past
// the end, and on a unit cut short inside a header.
[[nodiscard]] platform::Result<std::vector<Obu>> ParseObus(std::string_view temporalUnit);

// The OBU with its size field: header (with obu_has_size_field set), size, payload.
std::string WithSize(const Obu& obu);

// temporalUnit as a Matroska block holds it: without temporal delimiters, tile lists and padding.
// Fails as ParseObus does.
[[nodiscard]] platform::Result<std::string> BlockPayload(std::string_view temporalUnit);

}  // namespace tavrel::encoder::av1

#endif  // TAVREL_ENCODER_AV1_OBU_H_
