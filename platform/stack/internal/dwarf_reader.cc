#include "platform/stack/internal/dwarf_reader.h"

#include <algorithm>

namespace tavrel::platform::stack::internal {
namespace {

// Forms of DWARF 5 (7.5.6) and the GNU extensions that GCC may emit.
enum Form : uint64_t {
  kAddr = 0x01,
  kBlock2 = 0x03,
  kBlock4 = 0x04,
  kData2 = 0x05,
  kData4 = 0x06,
  kData8 = 0x07,
  kString = 0x08,
  kBlock = 0x09,
  kBlock1 = 0x0a,
  kData1 = 0x0b,
  kFlag = 0x0c,
  kSdata = 0x0d,
  kStrp = 0x0e,
  kUdata = 0x0f,
  kRefAddr = 0x10,
  kRef1 = 0x11,
  kRef2 = 0x12,
  kRef4 = 0x13,
  kRef8 = 0x14,
  kRefUdata = 0x15,
  kIndirect = 0x16,
  kSecOffset = 0x17,
  kExprloc = 0x18,
  kFlagPresent = 0x19,
  kStrx = 0x1a,
  kAddrx = 0x1b,
  kRefSup4 = 0x1c,
  kStrpSup = 0x1d,
  kData16 = 0x1e,
  kLineStrp = 0x1f,
  kRefSig8 = 0x20,
  kImplicitConst = 0x21,
  kLoclistx = 0x22,
  kRnglistx = 0x23,
  kRefSup8 = 0x24,
  kStrx1 = 0x25,
  kStrx2 = 0x26,
  kStrx3 = 0x27,
  kStrx4 = 0x28,
  kAddrx1 = 0x29,
  kAddrx2 = 0x2a,
  kAddrx3 = 0x2b,
  kAddrx4 = 0x2c,
  kGnuAddrIndex = 0x1f01,
  kGnuStrIndex = 0x1f02,
  kGnuRefAlt = 0x1f20,
  kGnuStrpAlt = 0x1f21,
};

constexpr uint8_t kUnitCompile = 0x01;
constexpr uint8_t kUnitSkeleton = 0x04;
constexpr uint8_t kUnitSplitCompile = 0x05;
constexpr uint8_t kUnitType = 0x02;
constexpr uint8_t kUnitSplitType = 0x06;

AttributeValue number(uint64_t n, AttributeValue::Kind kind = AttributeValue::kNumber) {
  return {kind, n, {}};
}

AttributeValue text(std::string_view section, uint64_t offset) {
  if (offset >= section.size()) return {};
  ByteReader r(section, offset);
  return {AttributeValue::kString, 0, r.CString()};
}

AttributeValue skipped(ByteReader& r, uint64_t n) {
  r.Skip(n);
  return {};
}

}  // namespace

uint64_t ByteReader::Fixed(size_t size) {
  if (size > 8 || size > data_.size() - std::min(pos_, data_.size())) {
    failed_ = true;
    pos_ = data_.size();
    return 0;
  }
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    value |= uint64_t{static_cast<unsigned char>(data_[pos_ + i])} << (8 * i);
  }
  pos_ += size;
  return value;
}

uint64_t ByteReader::Uleb() {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    if (atEnd()) {
      failed_ = true;
      return 0;
    }
    const auto byte = static_cast<unsigned char>(data_[pos_++]);
    if (shift < 64) value |= uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

int64_t ByteReader::Sleb() {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    if (atEnd()) {
      failed_ = true;
      return 0;
    }
    const auto byte = static_cast<unsigned char>(data_[pos_++]);
    if (shift < 64) value |= uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) {
      if (shift + 7 < 64 && (byte & 0x40) != 0) value |= ~uint64_t{0} << (shift + 7);
      return static_cast<int64_t>(value);
    }
  }
}

std::string_view ByteReader::CString() {
  const size_t start = std::min(pos_, data_.size());
  const size_t nul = data_.find('\0', start);
  if (nul == std::string_view::npos) {
    failed_ = true;
    pos_ = data_.size();
    return {};
  }
  pos_ = nul + 1;
  return data_.substr(start, nul - start);
}

void ByteReader::Skip(uint64_t n) {
  if (n > data_.size() - std::min(pos_, data_.size())) {
    failed_ = true;
    pos_ = data_.size();
    return;
  }
  pos_ += n;
}

bool ReadUnitHeader(std::string_view info, uint64_t offset, UnitHeader& header) {
  ByteReader r(info, offset);
  header = UnitHeader{};
  header.offset = offset;
  uint64_t length = r.Fixed(4);
  if (length == 0xffffffff) {
    header.offsetSize = 8;
    length = r.Fixed(8);
  } else if (length >= 0xfffffff0) {
    return false;  // reserved
  }
  if (r.failed() || length > info.size() - r.pos()) return false;
  header.end = r.pos() + length;
  header.version = static_cast<uint16_t>(r.Fixed(2));
  if (header.version < 2 || header.version > 5) return false;
  if (header.version == 5) {
    header.type = static_cast<uint8_t>(r.Fixed(1));
    header.addressSize = static_cast<uint8_t>(r.Fixed(1));
    header.abbrevOffset = r.Fixed(header.offsetSize);
    if (header.type == kUnitSkeleton || header.type == kUnitSplitCompile) r.Skip(8);
    if (header.type == kUnitType || header.type == kUnitSplitType) r.Skip(8 + header.offsetSize);
  } else {
    header.type = kUnitCompile;
    header.abbrevOffset = r.Fixed(header.offsetSize);
    header.addressSize = static_cast<uint8_t>(r.Fixed(1));
  }
  header.firstDie = r.pos();
  return !r.failed() && header.addressSize >= 1 && header.addressSize <= 8 &&
         header.firstDie <= header.end;
}

std::unordered_map<uint64_t, Abbreviation> ReadAbbreviations(std::string_view abbrev,
                                                             uint64_t offset) {
  std::unordered_map<uint64_t, Abbreviation> table;
  ByteReader r(abbrev, offset);
  while (!r.failed() && !r.atEnd()) {
    const uint64_t code = r.Uleb();
    if (code == 0) break;
    Abbreviation a;
    a.tag = r.Uleb();
    a.hasChildren = r.Fixed(1) != 0;
    for (;;) {
      AttributeSpec spec;
      spec.name = r.Uleb();
      spec.form = r.Uleb();
      if (spec.name == 0 && spec.form == 0) break;
      if (spec.form == kImplicitConst) spec.implicitConst = r.Sleb();
      if (r.failed()) return {};
      a.attributes.push_back(spec);
    }
    table.emplace(code, std::move(a));
  }
  return table;
}

AttributeValue ReadAttribute(ByteReader& r, const AttributeSpec& spec, const UnitHeader& unit,
                             const StringSections& strings) {
  switch (spec.form) {
    case kAddr:
      return number(r.Fixed(unit.addressSize), AttributeValue::kAddress);
    case kData1:
    case kFlag:
      return number(r.Fixed(1));
    case kData2:
      return number(r.Fixed(2));
    case kData4:
      return number(r.Fixed(4));
    case kData8:
      return number(r.Fixed(8));
    case kData16:
      return skipped(r, 16);
    case kSdata:
      return number(static_cast<uint64_t>(r.Sleb()));
    case kUdata:
      return number(r.Uleb());
    case kImplicitConst:
      return number(static_cast<uint64_t>(spec.implicitConst));
    case kFlagPresent:
      return number(1);
    case kString:
      return {AttributeValue::kString, 0, r.CString()};
    case kStrp:
      return text(strings.str, r.Fixed(unit.offsetSize));
    case kLineStrp:
      return text(strings.lineStr, r.Fixed(unit.offsetSize));
    case kStrpSup:
    case kGnuStrpAlt:
      return skipped(r, unit.offsetSize);  // in a supplementary file, which is not read
    case kStrx:
    case kGnuStrIndex:
      return number(r.Uleb(), AttributeValue::kStringIndex);
    case kStrx1:
      return number(r.Fixed(1), AttributeValue::kStringIndex);
    case kStrx2:
      return number(r.Fixed(2), AttributeValue::kStringIndex);
    case kStrx3:
      return number(r.Fixed(3), AttributeValue::kStringIndex);
    case kStrx4:
      return number(r.Fixed(4), AttributeValue::kStringIndex);
    case kAddrx:
    case kGnuAddrIndex:
      return number(r.Uleb(), AttributeValue::kAddressIndex);
    case kAddrx1:
      return number(r.Fixed(1), AttributeValue::kAddressIndex);
    case kAddrx2:
      return number(r.Fixed(2), AttributeValue::kAddressIndex);
    case kAddrx3:
      return number(r.Fixed(3), AttributeValue::kAddressIndex);
    case kAddrx4:
      return number(r.Fixed(4), AttributeValue::kAddressIndex);
    case kRef1:
      return number(unit.offset + r.Fixed(1), AttributeValue::kReference);
    case kRef2:
      return number(unit.offset + r.Fixed(2), AttributeValue::kReference);
    case kRef4:
      return number(unit.offset + r.Fixed(4), AttributeValue::kReference);
    case kRef8:
      return number(unit.offset + r.Fixed(8), AttributeValue::kReference);
    case kRefUdata:
      return number(unit.offset + r.Uleb(), AttributeValue::kReference);
    case kRefAddr:
      return number(r.Fixed(unit.version == 2 ? unit.addressSize : unit.offsetSize),
                    AttributeValue::kReference);
    case kRefSig8:
    case kRefSup8:
      return skipped(r, 8);
    case kRefSup4:
      return skipped(r, 4);
    case kGnuRefAlt:
      return skipped(r, unit.offsetSize);
    case kSecOffset:
      return number(r.Fixed(unit.offsetSize));
    case kLoclistx:
      return number(r.Uleb());
    case kRnglistx:
      return number(r.Uleb(), AttributeValue::kRangesIndex);
    case kExprloc:
    case kBlock:
      return skipped(r, r.Uleb());
    case kBlock1:
      return skipped(r, r.Fixed(1));
    case kBlock2:
      return skipped(r, r.Fixed(2));
    case kBlock4:
      return skipped(r, r.Fixed(4));
    case kIndirect: {
      AttributeSpec direct = spec;
      direct.form = r.Uleb();
      if (direct.form == kIndirect || direct.form == kImplicitConst) return skipped(r, ~0ull);
      return ReadAttribute(r, direct, unit, strings);
    }
    default:
      return skipped(r, ~0ull);  // an unknown form: its size is unknown, so reading stops
  }
}

}  // namespace tavrel::platform::stack::internal
