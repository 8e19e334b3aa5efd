// Reading the encodings of DWARF: fixed-size and variable-length numbers, strings, and the values
// of attributes in every form of DWARF 2 to 5, with the unit's header and abbreviations. Used by
// the entry reader of dwarf.cc; pure functions over the bytes given, safe to call from any
// thread.
#ifndef TAVREL_PLATFORM_STACK_INTERNAL_DWARF_READER_H_
#define TAVREL_PLATFORM_STACK_INTERNAL_DWARF_READER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrel::platform::stack::internal {

// Reads little-endian encodings from data, from pos on. A read past the end gives zeros and
// marks the reader failed.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data, size_t pos = 0) : data_(data), pos_(pos) {}

  uint64_t Fixed(size_t size);  // size 1 to 8
  uint64_t Uleb();
  int64_t Sleb();
  std::string_view CString();  // up to the terminating NUL, which is passed
  void Skip(uint64_t n);

  size_t pos() const { return pos_; }
  bool failed() const { return failed_; }
  bool atEnd() const { return pos_ >= data_.size(); }

 private:
  std::string_view data_;
  size_t pos_;
  bool failed_ = false;
};

// A unit's header: where it lies, its sizes and its abbreviations.
struct UnitHeader {
  uint64_t offset = 0;    // of the header
  uint64_t end = 0;       // after the unit
  uint64_t firstDie = 0;  // offset of the first entry
  uint16_t version = 0;
  uint8_t type = 0;  // DW_UT_*; DW_UT_compile for versions before 5
  uint8_t addressSize = 8;
  uint8_t offsetSize = 4;
  uint64_t abbrevOffset = 0;
};

// The header at offset of .debug_info; false when it cannot be read or has an unknown version.
bool ReadUnitHeader(std::string_view info, uint64_t offset, UnitHeader& header);

struct AttributeSpec {
  uint64_t name = 0;
  uint64_t form = 0;
  int64_t implicitConst = 0;
};

struct Abbreviation {
  uint64_t tag = 0;
  bool hasChildren = false;
  std::vector<AttributeSpec> attributes;
};

// The abbreviation table at offset of .debug_abbrev, by code.
std::unordered_map<uint64_t, Abbreviation> ReadAbbreviations(std::string_view abbrev,
                                                             uint64_t offset);

// An attribute's value as its form gives it. Indexes into the unit's string offsets and address
// tables are resolved by the caller, which knows the unit's bases.
struct AttributeValue {
  enum Kind : uint8_t {
    kNone,          // a block, an expression, or a form this reader does not know
    kNumber,        // a constant, flag, or section offset
    kAddress,       // an address
    kAddressIndex,  // an index into .debug_addr
    kString,        // text
    kStringIndex,   // an index into .debug_str_offsets
    kReference,     // an offset in .debug_info
    kRangesIndex,   // an index into the unit's range lists
  };
  Kind kind = kNone;
  uint64_t number = 0;
  std::string_view text;
};

// The sections that string forms refer to.
struct StringSections {
  std::string_view str, lineStr;
};

// Reads the value of an attribute of the given form at the reader's position.
AttributeValue ReadAttribute(ByteReader& r, const AttributeSpec& spec, const UnitHeader& unit,
                             const StringSections& strings);

}  // namespace tavrel::platform::stack::internal

#endif  // TAVREL_PLATFORM_STACK_INTERNAL_DWARF_READER_H_
