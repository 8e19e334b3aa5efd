// The start-up information lines: process id, working directory, time zone, build summary and
// command line, one logging call per line.
//
// The inputs are gathered by the caller (processSpamInputs for this process), so that the lines
// are the same whatever logging function writes them. All functions are safe to call from any
// thread.
#ifndef TAVREL_BASE_LOG_INTERNAL_SPAM_H_
#define TAVREL_BASE_LOG_INTERNAL_SPAM_H_

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/logsink/logsink.h"
#include "platform/error.h"
#include "platform/text/format.h"

namespace tavrel::base::log::internal {

// A printf-style logging function, called once per line.
using Logf = std::function<void(std::string_view format, std::span<const platform::FormatArg>)>;

struct SpamInputs {
  int64_t pid = 0;
  platform::Result<std::string> workingDir = std::string();
  std::string timezone;           // as timezoneText gives it
  std::string summary;            // the build summary
  std::vector<std::string> args;  // the command line, the program path first
};

// "EST (currently UTC -05:00)": the zone's abbreviation and its offset from UTC.
std::string timezoneText(std::string_view abbreviation, std::chrono::seconds utcOffset);

// The local time zone now, as timezoneText gives it.
std::string currentTimezone();

// The process's command line, from /proc/self/cmdline; empty when it cannot be read.
std::vector<std::string> commandLineArgs();

// Writes the lines through logf. An unreadable working directory is told through verbose
// instead, which the caller makes an INFO message behind V(1).
void spam(const Logf& logf, const Logf& verbose, const SpamInputs& in);

// This process's inputs: its id, working directory, time zone, build summary and command line.
SpamInputs processSpamInputs();

// The variables of the version and silent_init flags, which the library's start-up declares.
struct InitFlags {
  const bool* version = nullptr;
  const bool* silentInit = nullptr;
};

// The library's init function, for the process initialiser: with version set, writes the
// program name and the build summary to standard output and exits with status 0; otherwise,
// unless silent_init is set, logs the start-up information lines at INFO. REQUIRES: both
// variables are given.
void initFunction(const InitFlags& flags);

}  // namespace tavrel::base::log::internal

#endif  // TAVREL_BASE_LOG_INTERNAL_SPAM_H_
