// The log_backtrace_at locations: source positions at which a log call also emits a stack trace.
//
// A location "file.cc:234" names a base file name and a line; it matches a log call at that line
// of a file with that base name in any directory. traceLocations is safe to use from any thread:
// locs is guarded by mu, and match reads locsLen without the lock first, so that with no
// locations it costs one atomic load.
#ifndef TAVREL_BASE_LOG_INTERNAL_TRACE_LOCATION_H_
#define TAVREL_BASE_LOG_INTERNAL_TRACE_LOCATION_H_

#include <any>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag/flag.h"
#include "platform/error.h"

namespace tavrel::base::log::internal {

struct traceLocation {
  std::string file;  // as given, directories included
  int64_t line = 0;  // zero or more

  // Whether a log call at line of the source path file is at this location.
  bool match(std::string_view file, int64_t line) const;
};

// "file:N" as a location; fails with "syntax error: expect file:234" unless the text has exactly
// one ":", a "." left of it and a decimal number right of it, and with "negative value for line"
// for a number below 0.
[[nodiscard]] platform::Result<traceLocation> parseTraceLocation(std::string_view text);

// The list of locations, itself the flag value of log_backtrace_at.
class traceLocations final : public flag::Value {
 public:
  traceLocations() = default;

  std::any Get() const override { return {}; }
  // Replaces the locations with the comma-separated ones of text (empty pieces skipped); on the
  // first bad piece returns its error and changes nothing.
  platform::Error Set(std::string_view text) override;
  // The locations as "file:N" joined with ",".
  std::string String() const override;

  // Whether some location matches a log call at line of file.
  bool match(std::string_view file, int64_t line);

 private:
  mutable std::mutex mu;
  std::atomic<int32_t> locsLen{0};  // locs.size(), written under mu
  std::vector<traceLocation> locs;  // guarded by mu
};

// The process's log_backtrace_at locations; never destroyed.
traceLocations& backtraceLocations();

// Whether a log call at file:line wants a stack trace.
inline bool backtraceAt(std::string_view file, int64_t line) {
  return backtraceLocations().match(file, line);
}

}  // namespace tavrel::base::log::internal

#endif  // TAVREL_BASE_LOG_INTERNAL_TRACE_LOCATION_H_
