/*
 * Splits an AV1 temporal unit into its OBUs and builds the byte strings made from them. ParseObus
 * walks a view that shrinks from the front, so its results borrow the caller's bytes and must not
 * outlive them. BlockPayload filters those results into a string of its own, and WithSize rebuilds
 * one OBU with its size written.
 */
#include "encoder/av1/obu.h"

namespace tavrel::encoder::av1 {

using platform::Error;
using platform::Result;

namespace {

constexpr uint8_t kForbiddenBit = 0x80;
constexpr uint8_t kExtensionFlag = 0x04;
constexpr uint8_t kHasSizeField = 0x02;

// Reads a leb128 number from the front of bytes (at most 8 bytes, below 2^32), dropping it.
Result<uint64_t> readLeb128(std::string_view& bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8 && i < static_cast<int>(bytes.size()); ++i) {
    const auto byte = static_cast<uint8_t>(bytes[i]);
    // The low groups come first: 0xac 0x02 gives 44 + (2 << 7) = 300.
    value |= uint64_t{byte & 0x7fu} << (7 * i);
    if ((byte & 0x80) == 0) {
      // Eight groups hold 56 bits, so the shifts cannot overflow; a value above 32 bits is refused
      // here, with bytes left as it was.
      if (value > UINT32_MAX) break;
      bytes.remove_prefix(i + 1);
      return value;
    }
  }
  return Error::New("malformed OBU size");
}

void appendLeb128(std::string& out, uint64_t value) {
  do {
    const auto low = static_cast<uint8_t>(value & 0x7f);
    value >>= 7;
    out.push_back(static_cast<char>(value != 0 ? low | 0x80 : low));
  } while (value != 0);
}

}  // namespace

Result<std::vector<Obu>> ParseObus(std::string_view temporalUnit) {
  std::vector<Obu> obus;
  std::string_view rest = temporalUnit;
  while (!rest.empty()) {
    const std::string_view start = rest;
    const auto first = static_cast<uint8_t>(rest[0]);
    if ((first & kForbiddenBit) != 0) return Error::New("OBU with the forbidden bit set");
    const size_t headerSize = (first & kExtensionFlag) != 0 ? 2 : 1;
    if (rest.size() < headerSize) return Error::New("OBU header cut short");
    Obu obu;
    obu.type = first >> 3 & 0x0f;
    obu.header = rest.substr(0, headerSize);
    rest.remove_prefix(headerSize);
    // Without a size field the payload is all that remains, which ends the loop.
    uint64_t size = rest.size();
    if ((first & kHasSizeField) != 0) {
      Result<uint64_t> read = readLeb128(rest);
      if (!read.ok()) return read.error();
      // Checked before the cut below, because remove_prefix past the end is undefined.
      if (*read > rest.size()) return Error::New("OBU size past the end of the temporal unit");
      size = *read;
    }
    obu.payload = rest.substr(0, size);
    rest.remove_prefix(size);
    // rest is a suffix of start, so the difference in length is what this OBU used, its size bytes
    // included.
    obu.bytes = start.substr(0, start.size() - rest.size());
    obus.push_back(obu);
  }
  return obus;
}

std::string WithSize(const Obu& obu) {
  std::string out(obu.header);
  out[0] = static_cast<char>(out[0] | kHasSizeField);
  appendLeb128(out, obu.payload.size());
  out.append(obu.payload);
  return out;
}

Result<std::string> BlockPayload(std::string_view temporalUnit) {
  Result<std::vector<Obu>> obus = ParseObus(temporalUnit);
  if (!obus.ok()) return obus.error();
  std::string out;
  for (const Obu& obu : *obus) {
    if (obu.type != kObuTemporalDelimiter && obu.type != kObuTileList && obu.type != kObuPadding) {
      out.append(obu.bytes);
    }
  }
  return out;
}

}  // namespace tavrel::encoder::av1
