// Base64 with the standard alphabet and padding (RFC 4648, section 4), for the megabytes of
// image and video data that pass between the encoder and the page. Pure functions, safe to
// call from any thread.
#ifndef TAVREL_PLATFORM_TEXT_BASE64_H_
#define TAVREL_PLATFORM_TEXT_BASE64_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tavrel::platform::base64 {

// The length of the encoding of n bytes.
constexpr size_t EncodedSize(size_t n) { return (n + 2) / 3 * 4; }

// Appends the encoding of data to out.
void AppendEncoded(std::string_view data, std::string& out);
std::string Encode(std::string_view data);

// The bytes that text encodes. Strict: fails on a character outside the alphabet (whitespace and
// line breaks included), a length that is not a multiple of 4, misplaced or missing padding, and
// non-zero bits that the padding stands for. The error is "illegal base64 data at input byte N"
// with the offset of the first character that cannot be right (the length when text ends early).
[[nodiscard]] Result<std::string> Decode(std::string_view text);

}  // namespace tavrel::platform::base64

#endif  // TAVREL_PLATFORM_TEXT_BASE64_H_
