#include "platform/stack/internal/dwarf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "platform/stack/internal/dwarf_reader.h"

namespace tavrel::platform::stack::internal {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(ByteReaderTest, NumbersStringsAndOverruns) {
  const std::string data = bytes({0xe5, 0x8e, 0x26, 0xc0, 0xbb, 0x78, 0x34, 0x12, 'a', 'b', 0, 7});
  ByteReader r(data);
  EXPECT_EQ(r.Uleb(), 624485u);
  EXPECT_EQ(r.Sleb(), -123456);
  EXPECT_EQ(r.Fixed(2), 0x1234u);
  EXPECT_EQ(r.CString(), "ab");
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.Fixed(4), 0u);  // one byte left
  EXPECT_TRUE(r.failed());
}

// A version 5 compilation unit holding a function f at [0x1000, 0x1040) with an
// inlined call at [0x1010, 0x1020), and a lambda's class inside f, in a namespace n:
//   unit > namespace n > function f > { class (lambda) > function operator(), inlined call }
std::string unitBytes() {
  // clang-format off
  std::string body = bytes({
      1, 'u', 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0, 0,  // unit: name, low, length
      2, 'n', 0,                                                  // namespace n
      3, 'f', 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0,     // f: name, low, length
      4,                                                          // the lambda's class
      5, 'o', 'p', 'e', 'r', 'a', 't', 'o', 'r', '(', ')', 0,     // its call operator
      0,                                                          // end of the class
      6, 0, 0, 0, 0, 0x10, 0x10, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0,  // call: origin, low, length
      0, 0, 0,                                                    // ends of f, n and the unit
  });
  // clang-format on
  // The inlined call's origin: the call operator, at its offset in the unit.
  const size_t header = 12;
  const uint32_t origin = static_cast<uint32_t>(header + body.find('o') - 1);
  const size_t originAt = body.find(bytes({6, 0, 0, 0, 0})) + 1;
  for (int i = 0; i < 4; ++i) body[originAt + i] = static_cast<char>(origin >> (8 * i));
  const uint32_t length = static_cast<uint32_t>(8 + body.size());
  std::string unit;
  for (int i = 0; i < 4; ++i) unit += static_cast<char>(length >> (8 * i));
  return unit + bytes({5, 0, 1, 8, 0, 0, 0, 0}) + body;  // version 5, compile, 8-byte addresses
}

std::string abbrevBytes() {
  // clang-format off
  return bytes({
      1, 0x11, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0,  // unit: name, low addr, high data4
      2, 0x39, 1, 0x03, 0x08, 0, 0,                          // namespace: name
      3, 0x2e, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0,  // function: name, low, high
      4, 0x13, 1, 0, 0,                                      // class without a name
      5, 0x2e, 0, 0x03, 0x08, 0, 0,                          // member function: name
      6, 0x1d, 0, 0x31, 0x13, 0x11, 0x01, 0x12, 0x06, 0, 0,  // inlined call: origin ref4, low, high
      0,
  });
  // clang-format on
}

TEST(DebugInfoTest, ReadsTheTreeOfAUnitAndItsCode) {
  const std::string info = unitBytes(), abbrev = abbrevBytes();
  DebugSections sections;
  sections.info = info;
  sections.abbrev = abbrev;
  DebugInfo debugInfo(sections);
  EXPECT_EQ(debugInfo.UnitAt(0x0fff), nullptr);
  const Unit* unit = debugInfo.UnitAt(0x1018);
  ASSERT_NE(unit, nullptr);
  ASSERT_EQ(unit->dies.size(), 6u);
  const std::vector<Die>& d = unit->dies;
  EXPECT_EQ(d[1].kind, DieKind::kNamespace);
  EXPECT_EQ(d[2].name, "f");
  EXPECT_EQ(d[2].parent, 1u);
  EXPECT_EQ(d[2].end, 6u);  // the class, its operator and the inlined call are inside f
  EXPECT_TRUE(d[3].closure);
  EXPECT_EQ(d[4].parent, 3u);
  EXPECT_EQ(d[5].kind, DieKind::kInlinedCall);
  EXPECT_EQ(d[5].parent, 2u);
  EXPECT_TRUE(debugInfo.Contains(*unit, d[2], 0x1000));
  EXPECT_FALSE(debugInfo.Contains(*unit, d[2], 0x1040));
  EXPECT_TRUE(debugInfo.Contains(*unit, d[5], 0x1018));
  EXPECT_FALSE(debugInfo.Contains(*unit, d[5], 0x1020));
  const DieRef origin = debugInfo.Resolve(d[5].origin);
  ASSERT_TRUE(origin.valid());
  EXPECT_EQ(origin.die().name, "operator()");
  EXPECT_FALSE(debugInfo.Resolve(d[5].origin + 1).valid());
}

TEST(DebugInfoTest, ADamagedUnitGivesNothing) {
  std::string info = unitBytes();
  info.resize(info.size() - 10);  // cut inside the inlined call, though its length says more
  const std::string abbrev = abbrevBytes();
  DebugSections sections;
  sections.info = info;
  sections.abbrev = abbrev;
  DebugInfo debugInfo(sections);
  EXPECT_EQ(debugInfo.UnitAt(0x1018), nullptr);
}

}  // namespace
}  // namespace tavrel::platform::stack::internal
