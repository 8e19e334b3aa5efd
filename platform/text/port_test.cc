/*
 * Runs a table of texts through IsPort, tracing each by its text.
 */
#include "platform/text/port.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::platform {
namespace {

// 4294967297 is 2^32 + 1 and would pass as port 1 if a 32-bit value wrapped. "080" is read as
// decimal 80.
TEST(IsPortTest, DecimalFromOneTo65535Only) {
  const struct {
    std::string text;
    bool want;
  } cases[] = {
      {"1", true},           {"80", true},     {"9222", true},
      {"65535", true},       {"080", true},    {"", false},
      {"0", false},          {"65536", false}, {"99999", false},
      {"4294967297", false}, {"+80", false},   {"-1", false},
      {" 80", false},        {"80 ", false},   {"80@evil.example", false},
      {"0x50", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsPort(c.text), c.want);
  }
}

}  // namespace
}  // namespace tavrel::platform
