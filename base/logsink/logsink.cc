/*
 * Holds the two process-wide sink lists and passes a message through them: text sinks first, by
 * way of textPrintf, then the format sinks in order of appending, with all results folded into
 * one. It also turns severities into names and back, and instants into local time. Appending may
 * move a list's storage, so a span from TextSinks or FormatSinks holds only until the next append.
 */
#include "base/logsink/logsink.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include "base/logsink/internal/logsink.h"

namespace tavrel::base::logsink {
namespace {

constexpr std::string_view kSeverityNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};

// Filled during start-up and only read afterwards; see the header.
std::vector<Text*>& textSinks() {
  static auto* const sinks = new std::vector<Text*>();  // lives as long as the process
  return *sinks;
}

std::vector<FormatSink*>& formatSinks() {
  static auto* const sinks = new std::vector<FormatSink*>();
  return *sinks;
}

}  // namespace

std::string Severity::String() const {
  if (value >= 0 && static_cast<size_t>(value) < std::size(kSeverityNames)) {
    return std::string(kSeverityNames[value]);
  }
  return "logsink.Severity(" + std::to_string(value) + ")";
}

ParsedSeverity ParseSeverity(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  for (size_t i = 0; i < std::size(kSeverityNames); ++i) {
    if (upper == kSeverityNames[i]) return {Severity{static_cast<int8_t>(i)}, platform::Error()};
  }
  return {Severity{-1},
          platform::Error::New(platform::Sprintf("logsink: invalid severity %q", text))};
}

ZonedTime ZonedTime::Local(std::chrono::system_clock::time_point instant) {
  // Rounding down keeps an instant before 1970 in the second that contains it: -0.5 s becomes -1,
  // where truncation would give 0.
  const std::time_t clock =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(instant));
  std::tm local{};
  localtime_r(&clock, &local);
  return ZonedTime{instant, std::chrono::seconds(local.tm_gmtoff)};
}

void AppendTextSink(Text& sink) { textSinks().push_back(&sink); }
void AppendFormatSink(FormatSink& sink) { formatSinks().push_back(&sink); }
std::span<Text* const> TextSinks() { return textSinks(); }
std::span<FormatSink* const> FormatSinks() { return formatSinks(); }

namespace internal {

// Has to stay a frame of its own: the depth passed to Caller counts it, and inlining would start
// the stack one frame too far out.
[[gnu::noinline]] Emitted printf(Meta meta, std::span<Text* const> textSinks,
                                 std::span<FormatSink* const> formatSinks, std::string_view format,
                                 std::span<const platform::FormatArg> args,
                                 const std::vector<uintptr_t>* firstStack) {
  Emitted result = textPrintf(meta, textSinks, format, args);
  std::optional<stackdump::Stack> attached;  // stays for the sinks after the one that asked
  for (FormatSink* sink : formatSinks) {
    auto* wanter = dynamic_cast<StackWanter*>(sink);
    // WantStack is asked even when meta already carries a stack; the null check then keeps that
    // one, so at most one is captured per message.
    if (wanter != nullptr && wanter->WantStack(meta) && meta.Stack == nullptr) {
      // + 1: this function's frame.
      attached =
          firstStack != nullptr ? stackdump::Stack{*firstStack} : stackdump::Caller(meta.Depth + 1);
      meta.Stack = &*attached;
    }
    Emitted emitted = sink->EmitFormat(meta, format, args);
    result.n = std::max(result.n, emitted.n);
    // An error from the text sinks is already in result and wins over those found here.
    if (!result.err) result.err = std::move(emitted.err);
  }
  return result;
}

}  // namespace internal
}  // namespace tavrel::base::logsink
