// The one integer and boolean parser of the base library.
//
// Every failure has one of two texts: `parsing "<text>": invalid syntax` for a malformed text
// and `parsing "<text>": value out of range` for a number that does not fit, with the text
// quoted as %q quotes it. A failed parse still gives a value, the fallback that flag values
// store: false, 0, or the bound nearest to an out-of-range number. All functions are pure and
// safe to call from any thread.
#ifndef TAVREL_BASE_INTERNAL_PARSE_H_
#define TAVREL_BASE_INTERNAL_PARSE_H_

#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace tavrel::base::internal {

// A parsed value and the parse's error; on error, value is the fallback described above.
template <class T>
struct Parsed {
  T value{};
  platform::Error error;
};

// Base 0 reads the base from the text's prefix: "0x"/"0X" hexadecimal, "0o"/"0O" or a bare
// leading "0" octal, "0b"/"0B" binary, otherwise decimal; only then are single underscores
// allowed, between digits and after a prefix ("1_000", "0x_ff"). Bases 2 to 36 take digits
// alone ("10" in base 10 is the decimal-only form). bitSize (1 to 64) bounds the result.
[[nodiscard]] Parsed<uint64_t> ParseUint(std::string_view text, int base, int bitSize);

// As ParseUint, with an optional leading "+" or "-".
[[nodiscard]] Parsed<int64_t> ParseInt(std::string_view text, int base, int bitSize);

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE", "false", "False"
// false; any other text is an invalid syntax.
[[nodiscard]] Parsed<bool> ParseBool(std::string_view text);

}  // namespace tavrel::base::internal

#endif  // TAVREL_BASE_INTERNAL_PARSE_H_
