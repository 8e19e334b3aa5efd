/*
 * Works on bytes with fixed ASCII rules, so the locale has no influence on what counts as a
 * letter, digit or space.
 */
#include "platform/text/strings.h"

#include <algorithm>
#include <charconv>

namespace tavrel::platform::text {

namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    // For the last piece end is npos, and npos - start is at least the length left, so substr
    // takes the whole rest.
    pieces.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

std::optional<int64_t> WholeNumber(std::string_view text, int64_t low, int64_t high) {
  int64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars stops at the first non-digit without an error, so "1x" is caught only by comparing
  // end.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (number < low || number > high) return std::nullopt;
  return number;
}

std::string HexDigits(uint64_t value, int digits) {
  std::string text;
  // Digits come out lowest first and go to the front: 0x1F90 grows as "0", "90", "F90", "1F90".
  for (; value != 0 || static_cast<int>(text.size()) < digits; value >>= 4) {
    text.insert(text.begin(), "0123456789ABCDEF"[value & 15]);
  }
  return text;
}

}  // namespace tavrel::platform::text
