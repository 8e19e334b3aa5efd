/*
 * Splits H.264 bytes into NAL units, rewrites Annex B as length-prefixed data and strips emulation
 * prevention bytes. Both splitters return views, so their input must outlive the result, while the
 * functions that build strings copy. An Annex B stream without units gives an empty result, but a
 * malformed length-prefixed sample is an error.
 */
#include "encoder/h264/nal.h"

#include <cstdint>

namespace tavrel::encoder::h264 {

using platform::Error;
using platform::Result;

namespace {

// The length is explicit because the literal starts with a zero byte, where a C string would end.
constexpr std::string_view kStartCode("\0\0\1", 3);

}  // namespace

int NalType(std::string_view nal) { return nal.empty() ? 0 : static_cast<uint8_t>(nal[0]) & 0x1f; }

std::vector<std::string_view> SplitAnnexB(std::string_view stream) {
  std::vector<std::string_view> units;
  size_t start = stream.find(kStartCode);
  while (start != std::string_view::npos) {
    start += kStartCode.size();
    const size_t next = stream.find(kStartCode, start);
    std::string_view unit = stream.substr(start, next == stream.npos ? next : next - start);
    // A four-byte start code, or trailing zeros, leave zero bytes at the unit's end.
    while (!unit.empty() && unit.back() == '\0') unit.remove_suffix(1);
    if (!unit.empty()) units.push_back(unit);
    start = next;
  }
  return units;
}

void AppendLengthPrefixed(std::string& out, std::string_view nal, int lengthSize) {
  // High byte first: a size of 301 in 4 bytes is 00 00 01 2d.
  for (int shift = 8 * (lengthSize - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(nal.size() >> shift));
  }
  out.append(nal);
}

std::string AnnexBToLengthPrefixed(std::string_view stream) {
  std::string out;
  out.reserve(stream.size() + 16);
  for (std::string_view unit : SplitAnnexB(stream)) AppendLengthPrefixed(out, unit, 4);
  return out;
}

Result<std::vector<std::string_view>> SplitLengthPrefixed(std::string_view sample, int lengthSize) {
  std::vector<std::string_view> units;
  while (!sample.empty()) {
    if (sample.size() < static_cast<size_t>(lengthSize))
      return Error::New("NAL unit size cut short");
    uint64_t size = 0;
    for (int i = 0; i < lengthSize; ++i) size = size << 8 | static_cast<uint8_t>(sample[i]);
    sample.remove_prefix(lengthSize);
    // The length field is already removed, so the size is compared with the bytes that remain for
    // the unit.
    if (size == 0 || size > sample.size()) return Error::New("NAL unit size out of range");
    units.push_back(sample.substr(0, size));
    sample.remove_prefix(size);
  }
  return units;
}

std::string RawPayload(std::string_view nal) {
  std::string out;
  out.reserve(nal.size());
  int zeros = 0;
  for (char c : nal) {
    // The count restarts after a dropped 03, so 00 00 03 03 becomes 00 00 03.
    if (zeros >= 2 && c == '\3') {
      zeros = 0;
      continue;
    }
    zeros = c == '\0' ? zeros + 1 : 0;
    out.push_back(c);
  }
  return out;
}

}  // namespace tavrel::encoder::h264
