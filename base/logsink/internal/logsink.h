// The line-format routines of logsink, reached directly by its tests. Safe to call from any
// thread.
#ifndef TAVREL_BASE_LOGSINK_INTERNAL_LOGSINK_H_
#define TAVREL_BASE_LOGSINK_INTERNAL_LOGSINK_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/logsink/logsink.h"
#include "platform/text/format.h"

namespace tavrel::base::logsink::internal {

// The longest line before its final newline; a longer one is cut, by bytes.
inline constexpr size_t kMaxLineBytes = 14999;

// Formats the message as one line for the sinks of the list that are enabled for it and hands
// it to each of them; formats nothing when none is. Returns the largest count and the first
// error; every kept sink is called.
Emitted textPrintf(const Meta& meta, std::span<Text* const> sinks, std::string_view format,
                   std::span<const platform::FormatArg> args);

// Appends the tens and the units digit of value, for values from 0 to 99.
void twoDigits(std::string& buffer, int value);

// Appends value, taken as unsigned, in decimal, with pad bytes in front up to width bytes; 0
// gives no digit at all, only the padding.
void nDigits(std::string& buffer, int width, int64_t value, char pad);

}  // namespace tavrel::base::logsink::internal

#endif  // TAVREL_BASE_LOGSINK_INTERNAL_LOGSINK_H_
