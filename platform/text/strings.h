// Small operations on text: trimming white space, splitting at a separator, comparing without
// regard to ASCII case, and reading a whole number. Pure functions, safe to call from any thread;
// the views they return point into their argument.
#ifndef TAVREL_PLATFORM_TEXT_STRINGS_H_
#define TAVREL_PLATFORM_TEXT_STRINGS_H_

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::platform::text {

// text without the white space (space, \t, \n, \v, \f, \r) at its start and its end.
std::string_view TrimSpace(std::string_view text);

// The pieces of text between the separators, in order: one more piece than there are
// separators, so that "" gives one empty piece and "a," gives "a" and "".
std::vector<std::string_view> Split(std::string_view text, char separator);

// Whether a and b are equal when ASCII letters are compared without their case.
bool EqualFold(std::string_view a, std::string_view b);

// text as a whole decimal number (an optional '-' and digits, nothing else) from low to high;
// nullopt otherwise.
std::optional<int64_t> WholeNumber(std::string_view text,
                                   int64_t low = std::numeric_limits<int64_t>::min(),
                                   int64_t high = std::numeric_limits<int64_t>::max());

// value in hexadecimal with the digits 0-9 and A-F, zero-padded on the left to at least digits
// digits.
std::string HexDigits(uint64_t value, int digits);

}  // namespace tavrel::platform::text

#endif  // TAVREL_PLATFORM_TEXT_STRINGS_H_
