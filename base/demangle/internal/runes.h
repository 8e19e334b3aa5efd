// Code points from hexadecimal escapes and their UTF-8 encoding, for the demanglers. Pure
// functions, safe to call from any thread.
#ifndef TAVREL_BASE_DEMANGLE_INTERNAL_RUNES_H_
#define TAVREL_BASE_DEMANGLE_INTERNAL_RUNES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrel::base::demangle::internal {

constexpr int32_t kReplacementChar = 0xFFFD;

// digits read as a signed hexadecimal number that fits in 32 bits ("41", "+41", "-1"); nullopt
// when they do not.
std::optional<int32_t> parseHexRune(std::string_view digits);

// parseHexRune's number, or U+FFFD when the digits do not parse.
int32_t hexDigitsToRune(std::string_view digits);

// Writes the UTF-8 encoding of rune to out (U+FFFD's when rune is no Unicode scalar value) and
// returns the number of bytes written, 1 to 4. REQUIRES: out has room for 4 bytes.
size_t encodeRune(int32_t rune, char* out);

}  // namespace tavrel::base::demangle::internal

#endif  // TAVREL_BASE_DEMANGLE_INTERNAL_RUNES_H_
