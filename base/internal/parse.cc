/*
 * Parses a text into an unsigned, signed or boolean value and reports failure in the error beside
 * it. ParseInt takes off the sign, leaves digits, prefix and underscores to ParseUint, and then
 * applies the signed limits. The value matters even on failure: ParseUint gives 0 for bad syntax
 * and the largest value for overflow, and ParseInt tells the two apart by it.
 */
#include "base/internal/parse.h"

#include <array>
#include <limits>

#include "platform/text/format.h"

namespace tavrel::base::internal {
namespace {

platform::Error syntaxError(std::string_view text) {
  return platform::Error::New(platform::Sprintf("parsing %q: invalid syntax", text));
}

platform::Error rangeError(std::string_view text) {
  return platform::Error::New(platform::Sprintf("parsing %q: value out of range", text));
}

// Sets the bit that separates the cases, so 'X' becomes 'x'. Other characters may change too ('['
// becomes '{'), but none lands between 'a' and 'z', so the range checks on the result hold.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Whether every underscore of text (sign and base prefix included) stands between two digits,
// a base prefix counting as a digit.
bool underscoresBetweenDigits(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  char previous = '^';  // '0' after a digit, '_' after an underscore, '!' after anything else
  bool hex = false;
  size_t i = 0;
  if (text.size() >= 2 && text[0] == '0' &&
      (lower(text[1]) == 'b' || lower(text[1]) == 'o' || lower(text[1]) == 'x')) {
    hex = lower(text[1]) == 'x';
    previous = '0';
    i = 2;
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (isDecimalDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      previous = '0';
    } else if (c == '_') {
      // Rejects a leading underscore and a doubled one, as in "1__0".
      if (previous != '0') return false;
      previous = '_';
    } else {
      if (previous == '_') return false;
      previous = '!';
    }
  }
  return previous != '_';
}

// The base that a text's prefix gives, with the prefix removed from digits.
int baseFromPrefix(std::string_view& digits) {
  if (digits.size() < 2 || digits[0] != '0') return 10;
  // A bare "0x" has no digits after its prefix, so it is read as octal "x", which ParseUint then
  // rejects.
  if (digits.size() >= 3) {
    switch (lower(digits[1])) {
      case 'b':
        digits.remove_prefix(2);
        return 2;
      case 'o':
        digits.remove_prefix(2);
        return 8;
      case 'x':
        digits.remove_prefix(2);
        return 16;
    }
  }
  digits.remove_prefix(1);
  return 8;
}

// The value of c as a digit of any base up to 36, or 36 when it is none.
int digitValue(char c) {
  if (isDecimalDigit(c)) return c - '0';
  if (lower(c) >= 'a' && lower(c) <= 'z') return lower(c) - 'a' + 10;
  // No allowed base exceeds 36, so this value always fails the digit check in ParseUint.
  return 36;
}

}  // namespace

Parsed<uint64_t> ParseUint(std::string_view text, int base, int bitSize) {
  const uint64_t maxValue =
      bitSize >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bitSize) - 1;
  if (text.empty() || base == 1 || base < 0 || base > 36 || bitSize < 1 || bitSize > 64) {
    return {0, syntaxError(text)};
  }
  const bool prefixed = base == 0;
  std::string_view digits = text;
  if (prefixed) base = baseFromPrefix(digits);
  // The smallest n for which n * base overflows 64 bits; for base 10 it is 1844674407370955162.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : digits) {
    // With an explicit base an underscore falls through to digitValue and is a syntax error.
    if (c == '_' && prefixed) {
      underscores = true;
      continue;
    }
    const int d = digitValue(c);
    if (d >= base) return {0, syntaxError(text)};
    if (n >= cutoff) return {maxValue, rangeError(text)};
    n *= base;
    const uint64_t next = n + d;
    // The first test catches a sum that wraps past 64 bits, the second a narrower limit: with
    // bitSize 8, "256" reaches 250 + 6 and returns 255 with a range error.
    if (next < n || next > maxValue) return {maxValue, rangeError(text)};
    n = next;
  }
  // Checks text rather than digits, because the removed prefix counts as a digit: "0x_1F" is
  // accepted.
  if (underscores && !underscoresBetweenDigits(text)) return {0, syntaxError(text)};
  return {n, platform::Error()};
}

Parsed<int64_t> ParseInt(std::string_view text, int base, int bitSize) {
  if (text.empty()) return {0, syntaxError(text)};
  std::string_view magnitude = text;
  const bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') magnitude.remove_prefix(1);
  const Parsed<uint64_t> unsignedValue = ParseUint(magnitude, base, bitSize);
  // Both errors are made anew so that they quote the text with its sign. A range error goes on to
  // the limits below: with 8 bits, "-300" arrives as 255 and becomes -128. An invalid bitSize
  // returns here, before the shift.
  if (unsignedValue.error && unsignedValue.value == 0) return {0, syntaxError(text)};
  const uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  if (!negative && unsignedValue.value >= cutoff) {
    return {static_cast<int64_t>(cutoff - 1), rangeError(text)};
  }
  // The negative side reaches one further: with 8 bits the cutoff is 128, so "-128" passes while
  // "128" is cut to 127.
  if (negative && unsignedValue.value > cutoff) {
    return {static_cast<int64_t>(0 - cutoff), rangeError(text)};
  }
  // Negated while still unsigned, because the 64-bit magnitude 2^63 has no positive int64_t.
  const int64_t value = negative ? static_cast<int64_t>(0 - unsignedValue.value)
                                 : static_cast<int64_t>(unsignedValue.value);
  return {value, platform::Error()};
}

// Matches whole spellings without folding case, so "tRUE" and the empty text are syntax errors;
// the false returned with them is not a parsed value.
Parsed<bool> ParseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (std::string_view spelling : kTrue) {
    if (text == spelling) return {true, platform::Error()};
  }
  for (std::string_view spelling : kFalse) {
    if (text == spelling) return {false, platform::Error()};
  }
  return {false, syntaxError(text)};
}

}  // namespace tavrel::base::internal
