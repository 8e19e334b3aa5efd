/*
 * Turns hexadecimal digits into a code point and a code point into UTF-8 bytes; digits that do not
 * parse and numbers that are no scalar value both end as U+FFFD.
 */
#include "base/demangle/internal/runes.h"

#include "base/internal/parse.h"

namespace tavrel::base::demangle::internal {

std::optional<int32_t> parseHexRune(std::string_view digits) {
  // The 32-bit limit makes the narrowing cast below lossless: "FFFFFFFF" exceeds a signed 32-bit
  // number and gives nullopt.
  const base::internal::Parsed<int64_t> parsed = base::internal::ParseInt(digits, 16, 32);
  if (parsed.error) return std::nullopt;
  return static_cast<int32_t>(parsed.value);
}

int32_t hexDigitsToRune(std::string_view digits) {
  return parseHexRune(digits).value_or(kReplacementChar);
}

size_t encodeRune(int32_t rune, char* out) {
  // The surrogates D800 to DFFF have no valid UTF-8 form.
  const bool scalar = rune >= 0 && rune <= 0x10FFFF && !(rune >= 0xD800 && rune <= 0xDFFF);
  const uint32_t c = scalar ? static_cast<uint32_t>(rune) : kReplacementChar;
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  // U+FFFD becomes EF BF BD: its top 4 bits, then 6, then 6.
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace tavrel::base::demangle::internal
