/*
 * Parses with std::from_chars into an unsigned value, so signs, spaces, trailing text and overflow
 * are all refused.
 */
#include "platform/text/port.h"

#include <charconv>

namespace tavrel::platform {

bool IsPort(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [stop, err] = std::from_chars(text.data(), end, value);
  return err == std::errc() && stop == end && value >= 1 && value <= 65535;
}

}  // namespace tavrel::platform
