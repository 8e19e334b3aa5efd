#include "platform/stack/internal/dwarf.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/stack/internal/dwarf_reader.h"

namespace tavrel::platform::stack::internal {
namespace {

// Tags (DWARF 5, 7.5.3).
constexpr uint64_t kTagClass = 0x02, kTagLexicalBlock = 0x0b, kTagCompileUnit = 0x11,
                   kTagStructure = 0x13, kTagUnion = 0x17, kTagInlinedSubroutine = 0x1d,
                   kTagSubprogram = 0x2e, kTagNamespace = 0x39, kTagPartialUnit = 0x3c;
// Attributes (7.5.4).
constexpr uint64_t kAtName = 0x03, kAtLowPc = 0x11, kAtHighPc = 0x12, kAtAbstractOrigin = 0x31,
                   kAtDeclaration = 0x3c, kAtDeclaredAt = 0x47, kAtRanges = 0x55,
                   kAtStrOffsetsBase = 0x72, kAtAddrBase = 0x73, kAtRnglistsBase = 0x74,
                   kAtGnuAddrBase = 0x2133, kAtGnuRangesBase = 0x2132;
// Range list entries (7.25).
constexpr uint8_t kRleEndOfList = 0x00, kRleBaseAddressx = 0x01, kRleStartxEndx = 0x02,
                  kRleStartxLength = 0x03, kRleOffsetPair = 0x04, kRleBaseAddress = 0x05,
                  kRleStartEnd = 0x06, kRleStartLength = 0x07;
constexpr uint8_t kUnitTypeCompile = 0x01, kUnitTypePartial = 0x03;

std::optional<DieKind> kindOf(uint64_t tag) {
  switch (tag) {
    case kTagCompileUnit:
    case kTagPartialUnit:
      return DieKind::kUnit;
    case kTagNamespace:
      return DieKind::kNamespace;
    case kTagClass:
    case kTagStructure:
    case kTagUnion:
      return DieKind::kType;
    case kTagSubprogram:
      return DieKind::kFunction;
    case kTagInlinedSubroutine:
      return DieKind::kInlinedCall;
    case kTagLexicalBlock:
      return DieKind::kBlock;
    default:
      return std::nullopt;
  }
}

// The names GCC gives a lambda's members: its call operator (a template's instances carry their
// arguments), the static function that a conversion to a function pointer returns, and its
// constructors and destructor.
bool isLambdaMember(std::string_view name) {
  return name.starts_with("operator()") || name == "_FUN" || name.starts_with("_FUN<") ||
         name == "<lambda>" || name == "~<lambda>";
}

// The attributes of one entry that naming uses, before the unit's bases are applied.
struct RawDie {
  Die die;
  AttributeValue name, lowPc, highPc;
  uint64_t strOffsetsBase = 0, addrBase = 0, rnglistsBase = 0;
  bool hasStrOffsetsBase = false, hasAddrBase = false, hasRnglistsBase = false;
};

void setAttribute(RawDie& raw, uint64_t attribute, const AttributeValue& value) {
  Die& d = raw.die;
  switch (attribute) {
    case kAtName:
      raw.name = value;
      break;
    case kAtLowPc:
      raw.lowPc = value;
      break;
    case kAtHighPc:
      raw.highPc = value;
      break;
    case kAtRanges:
      d.hasRanges =
          value.kind == AttributeValue::kNumber || value.kind == AttributeValue::kRangesIndex;
      d.rangesIndexed = value.kind == AttributeValue::kRangesIndex;
      d.ranges = value.number;
      break;
    case kAtAbstractOrigin:
      if (value.kind == AttributeValue::kReference) d.origin = value.number;
      break;
    case kAtDeclaredAt:
      if (value.kind == AttributeValue::kReference) d.declaredAt = value.number;
      break;
    case kAtDeclaration:
      d.declaration = value.number != 0;
      break;
    case kAtStrOffsetsBase:
      raw.strOffsetsBase = value.number;
      raw.hasStrOffsetsBase = true;
      break;
    case kAtAddrBase:
    case kAtGnuAddrBase:
      raw.addrBase = value.number;
      raw.hasAddrBase = true;
      break;
    case kAtRnglistsBase:
    case kAtGnuRangesBase:
      raw.rnglistsBase = value.number;
      raw.hasRnglistsBase = true;
      break;
    default:
      break;
  }
}

class UnitReader {
 public:
  UnitReader(const DebugSections& s, const UnitHeader& header, Unit& unit)
      : s_(s), header_(header), unit_(unit) {}

  // Reads the unit's entries, or only its first when firstOnly; false when the unit is damaged.
  bool Read(bool firstOnly);

 private:
  struct Open {
    uint32_t self;     // the entry whose children follow, or kNoDie when it is not kept
    uint32_t nearest;  // the nearest kept entry among it and its ancestors
  };

  bool readEntry(ByteReader& r, const Abbreviation& a, uint64_t offset, std::vector<Open>& open);
  void applyBases(const RawDie& raw);
  Die finish(RawDie& raw);
  // The address that value gives, directly or through the unit's address table.
  bool address(const AttributeValue& value, uint64_t& out) const;
  std::string_view indexedString(uint64_t index) const;
  void markClosures();

  const DebugSections& s_;
  const UnitHeader& header_;
  Unit& unit_;
  std::unordered_map<uint64_t, Abbreviation> abbreviations_;
};

bool UnitReader::Read(bool firstOnly) {
  abbreviations_ = ReadAbbreviations(s_.abbrev, header_.abbrevOffset);
  ByteReader r(s_.info.substr(0, header_.end), header_.firstDie);
  std::vector<Open> open;
  while (!r.atEnd()) {
    const uint64_t offset = r.pos();
    const uint64_t code = r.Uleb();
    if (r.failed()) return false;
    if (code == 0) {               // the end of a list of children
      if (open.empty()) continue;  // padding
      if (open.back().self != kNoDie) {
        unit_.dies[open.back().self].end = static_cast<uint32_t>(unit_.dies.size());
      }
      open.pop_back();
      continue;
    }
    const auto found = abbreviations_.find(code);
    if (found == abbreviations_.end() || !readEntry(r, found->second, offset, open)) return false;
    if (firstOnly) return true;
  }
  for (const Open& o : open) {
    if (o.self != kNoDie) unit_.dies[o.self].end = static_cast<uint32_t>(unit_.dies.size());
  }
  markClosures();
  return true;
}

bool UnitReader::readEntry(ByteReader& r, const Abbreviation& a, uint64_t offset,
                           std::vector<Open>& open) {
  const std::optional<DieKind> kind = kindOf(a.tag);
  const StringSections strings{s_.str, s_.lineStr};
  RawDie raw;
  for (const AttributeSpec& spec : a.attributes) {
    const AttributeValue value = ReadAttribute(r, spec, header_, strings);
    if (r.failed()) return false;
    if (kind) setAttribute(raw, spec.name, value);
  }
  const uint32_t parent = open.empty() ? kNoDie : open.back().nearest;
  uint32_t self = kNoDie;
  if (kind) {
    raw.die.offset = offset;
    raw.die.kind = *kind;
    raw.die.parent = parent;
    if (unit_.dies.empty()) applyBases(raw);
    self = static_cast<uint32_t>(unit_.dies.size());
    unit_.dies.push_back(finish(raw));
    unit_.dies.back().end = self + 1;
  }
  if (a.hasChildren) open.push_back({self, self != kNoDie ? self : parent});
  return true;
}

// The unit's own entry gives the bases of its indexed strings, addresses and range lists and the
// base address of its ranges.
void UnitReader::applyBases(const RawDie& raw) {
  if (raw.hasStrOffsetsBase) unit_.strOffsetsBase = raw.strOffsetsBase;
  if (raw.hasAddrBase) unit_.addrBase = raw.addrBase;
  if (raw.hasRnglistsBase) unit_.rnglistsBase = raw.rnglistsBase;
}

Die UnitReader::finish(RawDie& raw) {
  Die d = raw.die;
  if (raw.name.kind == AttributeValue::kString) d.name = raw.name.text;
  if (raw.name.kind == AttributeValue::kStringIndex) d.name = indexedString(raw.name.number);
  d.hasLowPc = address(raw.lowPc, d.lowPc);
  // The high bound is an address, or the length from the low one.
  if (raw.highPc.kind == AttributeValue::kNumber) {
    d.hasHighPc = d.hasLowPc;
    d.highPc = d.lowPc + raw.highPc.number;
  } else {
    d.hasHighPc = address(raw.highPc, d.highPc);
  }
  if (unit_.dies.empty() && d.hasLowPc) unit_.baseAddress = d.lowPc;
  return d;
}

bool UnitReader::address(const AttributeValue& value, uint64_t& out) const {
  if (value.kind == AttributeValue::kAddress) {
    out = value.number;
    return true;
  }
  if (value.kind != AttributeValue::kAddressIndex) return false;
  ByteReader r(s_.addr, unit_.addrBase + value.number * header_.addressSize);
  out = r.Fixed(header_.addressSize);
  return !r.failed();
}

std::string_view UnitReader::indexedString(uint64_t index) const {
  ByteReader offsets(s_.strOffsets, unit_.strOffsetsBase + index * header_.offsetSize);
  const uint64_t offset = offsets.Fixed(header_.offsetSize);
  if (offsets.failed() || offset >= s_.str.size()) return {};
  ByteReader text(s_.str, offset);
  return text.CString();
}

void UnitReader::markClosures() {
  for (const Die& d : unit_.dies) {
    if (d.kind != DieKind::kFunction || d.parent == kNoDie || !isLambdaMember(d.name)) continue;
    Die& parent = unit_.dies[d.parent];
    if (parent.kind == DieKind::kType && parent.name.empty() && !parent.declaration) {
      parent.closure = true;
    }
  }
}

}  // namespace

DebugInfo::DebugInfo(const DebugSections& sections) : sections_(sections) {}

void DebugInfo::indexUnits() {
  if (indexed_) return;
  indexed_ = true;
  UnitHeader header;
  for (uint64_t offset = 0;
       offset < sections_.info.size() && ReadUnitHeader(sections_.info, offset, header);
       offset = header.end) {
    if (header.type == kUnitTypeCompile || header.type == kUnitTypePartial) {
      unitOffsets_.push_back(offset);
    }
  }
  indexAddresses();
}

// The units' code from .debug_aranges; without it, from the ranges of each unit's own entry.
void DebugInfo::indexAddresses() {
  ByteReader r(sections_.aranges);
  while (!r.atEnd() && !r.failed()) {
    const size_t setStart = r.pos();
    uint64_t length = r.Fixed(4);
    size_t offsetSize = 4;
    if (length == 0xffffffff) {
      offsetSize = 8;
      length = r.Fixed(8);
    }
    const size_t setEnd = r.pos() + length;
    r.Fixed(2);  // version
    const uint64_t unit = r.Fixed(offsetSize);
    const size_t addressSize = r.Fixed(1);
    r.Fixed(1);  // segment selector size
    if (r.failed() || addressSize == 0 || addressSize > 8) break;
    const size_t tuple = 2 * addressSize;
    r.Skip((tuple - (r.pos() - setStart) % tuple) % tuple);
    while (r.pos() + tuple <= setEnd && !r.failed()) {
      const uint64_t start = r.Fixed(addressSize);
      const uint64_t size = r.Fixed(addressSize);
      if (start == 0 && size == 0) break;
      spans_.push_back({start, start + size, unit, true});
    }
    r = ByteReader(sections_.aranges, setEnd);
  }
  if (spans_.empty()) {
    for (uint64_t offset : unitOffsets_) {
      UnitHeader header;
      if (!ReadUnitHeader(sections_.info, offset, header)) continue;
      Unit first;
      first.offset = offset;
      UnitReader reader(sections_, header, first);
      if (!reader.Read(/*firstOnly=*/true) || first.dies.empty()) continue;
      const Die& d = first.dies.front();
      if (d.hasLowPc && d.hasHighPc) spans_.push_back({d.lowPc, d.highPc, offset, true});
      // A unit with a ranges list is found by trying it: its whole span is not known here.
      if (d.hasRanges) spans_.push_back({0, ~uint64_t{0}, offset, false});
    }
  }
  std::sort(spans_.begin(), spans_.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
}

const Unit* DebugInfo::unitAtOffset(uint64_t unitOffset) {
  auto [it, added] = units_.try_emplace(unitOffset);
  if (!added) return it->second.get();
  UnitHeader header;
  if (!ReadUnitHeader(sections_.info, unitOffset, header)) return nullptr;
  auto unit = std::make_unique<Unit>();
  unit->offset = unitOffset;
  unit->end = header.end;
  unit->version = header.version;
  unit->addressSize = header.addressSize;
  unit->offsetSize = header.offsetSize;
  unit->abbrevOffset = header.abbrevOffset;
  unit->firstDie = header.firstDie;
  UnitReader reader(sections_, header, *unit);
  if (!reader.Read(/*firstOnly=*/false) || unit->dies.empty()) return nullptr;
  it->second = std::move(unit);
  return it->second.get();
}

const Unit* DebugInfo::UnitAt(uint64_t address) {
  indexUnits();
  for (const Span& span : spans_) {
    if (span.start > address) break;
    if (address >= span.end) continue;
    const Unit* unit = unitAtOffset(span.unit);
    if (unit != nullptr && (span.exact || Contains(*unit, unit->dies.front(), address))) {
      return unit;
    }
  }
  return nullptr;
}

DieRef DebugInfo::Resolve(uint64_t offset) {
  indexUnits();
  auto after = std::upper_bound(unitOffsets_.begin(), unitOffsets_.end(), offset);
  if (after == unitOffsets_.begin()) return {};
  const Unit* unit = unitAtOffset(*(after - 1));
  if (unit == nullptr || offset >= unit->end) return {};
  const auto found = std::lower_bound(unit->dies.begin(), unit->dies.end(), offset,
                                      [](const Die& d, uint64_t o) { return d.offset < o; });
  if (found == unit->dies.end() || found->offset != offset) return {};
  return {unit, static_cast<uint32_t>(found - unit->dies.begin())};
}

bool DebugInfo::Contains(const Unit& unit, const Die& die, uint64_t address) const {
  if (die.hasLowPc && die.hasHighPc) return address >= die.lowPc && address < die.highPc;
  if (die.hasRanges) return inRangesList(unit, die, address);
  return false;
}

bool DebugInfo::inRangesList(const Unit& unit, const Die& die, uint64_t address) const {
  if (unit.version < 5) return inOldRanges(unit, die.ranges, address);
  uint64_t offset = die.ranges;
  if (die.rangesIndexed) {
    ByteReader r(sections_.rnglists, unit.rnglistsBase + die.ranges * unit.offsetSize);
    offset = unit.rnglistsBase + r.Fixed(unit.offsetSize);
    if (r.failed()) return false;
  }
  return inRnglists(unit, offset, address);
}

bool DebugInfo::inRnglists(const Unit& unit, uint64_t offset, uint64_t address) const {
  ByteReader r(sections_.rnglists, offset);
  uint64_t base = unit.baseAddress;
  while (!r.failed()) {
    uint64_t start = 0, end = 0;
    switch (r.Fixed(1)) {
      case kRleEndOfList:
        return false;
      case kRleBaseAddressx:
        base = indexedAddress(unit, r.Uleb());
        continue;
      case kRleStartxEndx:
        start = indexedAddress(unit, r.Uleb());
        end = indexedAddress(unit, r.Uleb());
        break;
      case kRleStartxLength:
        start = indexedAddress(unit, r.Uleb());
        end = start + r.Uleb();
        break;
      case kRleOffsetPair:
        start = base + r.Uleb();
        end = base + r.Uleb();
        break;
      case kRleBaseAddress:
        base = r.Fixed(unit.addressSize);
        continue;
      case kRleStartEnd:
        start = r.Fixed(unit.addressSize);
        end = r.Fixed(unit.addressSize);
        break;
      case kRleStartLength:
        start = r.Fixed(unit.addressSize);
        end = start + r.Uleb();
        break;
      default:
        return false;
    }
    if (address >= start && address < end) return true;
  }
  return false;
}

bool DebugInfo::inOldRanges(const Unit& unit, uint64_t offset, uint64_t address) const {
  ByteReader r(sections_.ranges, offset);
  const uint64_t baseSelection =
      unit.addressSize == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * unit.addressSize)) - 1;
  uint64_t base = unit.baseAddress;
  while (!r.failed()) {
    const uint64_t start = r.Fixed(unit.addressSize);
    const uint64_t end = r.Fixed(unit.addressSize);
    if (r.failed() || (start == 0 && end == 0)) return false;
    if (start == baseSelection) {
      base = end;
    } else if (address >= base + start && address < base + end) {
      return true;
    }
  }
  return false;
}

uint64_t DebugInfo::indexedAddress(const Unit& unit, uint64_t index) const {
  ByteReader r(sections_.addr, unit.addrBase + index * unit.addressSize);
  return r.Fixed(unit.addressSize);
}

}  // namespace tavrel::platform::stack::internal
