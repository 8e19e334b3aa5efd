// A reader of the DWARF debugging entries (versions 2 to 5) that name functions: the tree of
// namespaces, types, functions, inlined calls and blocks of a compilation unit, with the code
// ranges of each.
//
// libbacktrace tells which calls are inlined at an address and where, but names a call only by
// the linkage name or bare name of its function; a lambda's call operator and the functions of an
// anonymous namespace have no linkage name. This reader gives the tree in which such a function
// is declared, from which its enclosing function and a lambda's number follow. Units are read
// when first needed and kept.
//
// Not safe for concurrent use: callers serialise their calls.
#ifndef TAVREL_PLATFORM_STACK_INTERNAL_DWARF_H_
#define TAVREL_PLATFORM_STACK_INTERNAL_DWARF_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/stack/internal/elf_image.h"

namespace tavrel::platform::stack::internal {

inline constexpr uint32_t kNoDie = ~uint32_t{0};

// The entries that naming needs; every other entry is read past, and the kept entries' parent
// is the nearest kept ancestor.
enum class DieKind : uint8_t {
  kUnit,         // the compilation unit
  kNamespace,    // a namespace, named or anonymous
  kType,         // a class, structure or union
  kFunction,     // a function's declaration, abstract instance or code
  kInlinedCall,  // a call inlined into the enclosing function or inlined call
  kBlock,        // a lexical block
};

struct Die {
  uint64_t offset = 0;       // in .debug_info
  uint32_t parent = kNoDie;  // index in the unit's entries
  uint32_t end = 0;          // index after the last descendant
  DieKind kind = DieKind::kUnit;
  bool declaration = false;
  bool closure = false;  // an unnamed class with a lambda's members
  std::string_view name;
  uint64_t origin = 0;      // DW_AT_abstract_origin as an offset in .debug_info; 0 for none
  uint64_t declaredAt = 0;  // the declaration that this entry defines (attribute 0x47), likewise
  // Code: [lowPc, highPc) when both are known, else the ranges list when known.
  bool hasLowPc = false, hasHighPc = false, hasRanges = false, rangesIndexed = false;
  uint64_t lowPc = 0, highPc = 0, ranges = 0;
};

struct Unit {
  uint64_t offset = 0;  // of its header in .debug_info
  uint64_t end = 0;     // after its last byte
  uint16_t version = 0;
  uint8_t addressSize = 8;
  uint8_t offsetSize = 4;
  uint64_t abbrevOffset = 0;
  uint64_t firstDie = 0;  // offset of its first entry
  uint64_t baseAddress = 0, addrBase = 0, strOffsetsBase = 0, rnglistsBase = 0;
  std::vector<Die> dies;  // in the order of the file, the unit's own entry first
};

// One entry of a unit that DebugInfo keeps.
struct DieRef {
  const Unit* unit = nullptr;
  uint32_t index = kNoDie;

  const Die& die() const { return unit->dies[index]; }
  bool valid() const { return unit != nullptr && index != kNoDie; }
  DieRef parent() const { return {unit, valid() ? die().parent : kNoDie}; }
};

class DebugInfo {
 public:
  explicit DebugInfo(const DebugSections& sections);

  // The unit whose code holds address, read on first use; null when none does or it cannot be
  // read.
  const Unit* UnitAt(uint64_t address);

  // The kept entry at offset in .debug_info; invalid when there is none.
  DieRef Resolve(uint64_t offset);

  // Whether the entry's code holds address.
  bool Contains(const Unit& unit, const Die& die, uint64_t address) const;

 private:
  struct Span {
    uint64_t start, end, unit;
    bool exact;  // from .debug_aranges; otherwise the unit may hold the code, or may not
  };

  void indexUnits();
  void indexAddresses();
  const Unit* unitAtOffset(uint64_t unitOffset);
  bool inRangesList(const Unit& unit, const Die& die, uint64_t address) const;
  bool inRnglists(const Unit& unit, uint64_t offset, uint64_t address) const;
  bool inOldRanges(const Unit& unit, uint64_t offset, uint64_t address) const;
  uint64_t indexedAddress(const Unit& unit, uint64_t index) const;

  DebugSections sections_;
  bool indexed_ = false;
  std::vector<uint64_t> unitOffsets_;  // of every compilation or partial unit, ascending
  std::vector<Span> spans_;            // code ranges of the units, by start
  std::map<uint64_t, std::unique_ptr<Unit>> units_;  // read so far, by offset; null: unreadable
};

}  // namespace tavrel::platform::stack::internal

#endif  // TAVREL_PLATFORM_STACK_INTERNAL_DWARF_H_
