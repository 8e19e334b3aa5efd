/*
 * Turns "file:line" lists into locations and tells whether a log call stands at one of them. Set
 * parses the complete text before it takes the lock, so a reader sees the old list or the new one
 * and never a half-built one.
 */
#include "base/log/internal/trace_location.h"

#include "base/internal/parse.h"
#include "base/log/internal/vmodule.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace tavrel::base::log::internal {

bool traceLocation::match(std::string_view path, int64_t atLine) const {
  // Only the caller's path is cut to its base name. A location given as "log/a.cc:12" therefore
  // compares "log/a.cc" with "a.cc" and matches nothing.
  return line == atLine && file == baseName(path);
}

platform::Result<traceLocation> parseTraceLocation(std::string_view text) {
  const platform::Error syntax = platform::Error::New("syntax error: expect file:234");
  const std::vector<std::string_view> parts = platform::text::Split(text, ':');
  // Checked before the number, so "bad:-2" is reported as a syntax error and not as a negative
  // line.
  if (parts.size() != 2 || parts[0].find('.') == std::string_view::npos) return syntax;
  const base::internal::Parsed<int64_t> line = base::internal::ParseInt(parts[1], 10, 64);
  // A number too large for 64 bits ends up here too.
  if (line.error) return syntax;
  if (line.value < 0) return platform::Error::New("negative value for line");
  return traceLocation{std::string(parts[0]), line.value};
}

platform::Error traceLocations::Set(std::string_view text) {
  std::vector<traceLocation> parsed;
  for (std::string_view piece : platform::text::Split(text, ',')) {
    if (piece.empty()) continue;
    platform::Result<traceLocation> location = parseTraceLocation(piece);
    if (!location.ok()) return location.error();
    parsed.push_back(std::move(*location));
  }
  std::lock_guard lock(mu);
  locsLen.store(static_cast<int32_t>(parsed.size()), std::memory_order_relaxed);
  locs = std::move(parsed);
  return {};
}

std::string traceLocations::String() const {
  std::lock_guard lock(mu);
  std::string text;
  for (const traceLocation& location : locs) {
    // An empty text marks the first location, since every entry adds at least ":" and a number.
    if (!text.empty()) text += ',';
    text += platform::Sprintf("%s:%d", location.file, location.line);
  }
  return text;
}

bool traceLocations::match(std::string_view file, int64_t line) {
  // Relaxed: a call that races with a change may see either list; locs itself is read under mu.
  if (locsLen.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard lock(mu);
  for (const traceLocation& location : locs) {
    if (location.match(file, line)) return true;
  }
  return false;
}

traceLocations& backtraceLocations() {
  // Being never destroyed, the list can still be used by log calls made while the process exits.
  static traceLocations* const locations = new traceLocations();  // lives as long as the process
  return *locations;
}

}  // namespace tavrel::base::log::internal
