// The flag values of the verbosity, backtrace and threshold settings, and their start-up.
//
// v, vmodule, log_backtrace_at, logtostderr, alsologtostderr and stderrthreshold are declared in
// the flag registry by the library's start-up (base/log/start_up.cc), with defaults from the
// environment where it gives them.
// Every value here is safe to read and Set from any thread: the level and threshold cells are
// atomics (relaxed: each is a setting of its own, and nothing is published through them), the two
// switches are plain booleans behind the registry's Boolean values, which read and write them as
// relaxed atomics (read them with switchOn), and the values over the verbosity settings and the
// backtrace locations lock inside those.
#ifndef TAVREL_BASE_LOG_INTERNAL_SETTINGS_H_
#define TAVREL_BASE_LOG_INTERNAL_SETTINGS_H_

#include <any>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/flag/flag.h"
#include "base/log/internal/verbose_flags.h"
#include "base/logsink/logsink.h"
#include "platform/error.h"

namespace tavrel::base::log::internal {

// A verbosity level variable as a flag value: the decimal number. Setting the v of
// verboseFlags also empties its cache of call-site levels.
class levelValue final : public flag::Value {
 public:
  explicit levelValue(std::atomic<int32_t>& level) : level_(level) {}

  std::any Get() const override;  // the Level
  // An optionally signed decimal number, of which the low 32 bits are kept; the parser's error
  // otherwise, with the level unchanged.
  platform::Error Set(std::string_view text) override;
  std::string String() const override;

 private:
  std::atomic<int32_t>& level_;
};

// vmodule as a flag value over a verboseFlags; with none, it reads as "" and takes nothing.
class vModuleFlag final : public flag::Value {
 public:
  explicit vModuleFlag(verboseFlags* flags) : flags_(flags) {}

  std::any Get() const override { return {}; }
  platform::Error Set(std::string_view text) override;
  std::string String() const override;

 private:
  verboseFlags* const flags_;
};

// The standard-error threshold: a severity, read and written atomically.
class severityFlag final : public flag::Value {
 public:
  constexpr explicit severityFlag(logsink::Severity severity) : value_(severity.value) {}

  logsink::Severity get() const;
  void set(logsink::Severity severity);

  std::any Get() const override { return get(); }
  // A severity name in any case, or its number 0 to 3; otherwise the number parser's error or
  // "Severity %d out of range (min 0, max 3).", with the threshold unchanged.
  platform::Error Set(std::string_view text) override;
  // The number, "2", not the name.
  std::string String() const override;

 private:
  std::atomic<int32_t> value_;
};

// The process's threshold, logtostderr and alsologtostderr.
severityFlag& stderrThreshold();
extern constinit bool logtostderr;
extern constinit bool alsologtostderr;

// The switch's value, read as the registry's Boolean value writes it.
inline bool switchOn(bool& on) { return std::atomic_ref<bool>(on).load(std::memory_order_relaxed); }

// The environment variable name as a switch: unset or empty is false; a text that ParseBool
// rejects ends the process through Panic with "log: error parsing NAME=\"text\": <error>".
bool envBool(const char* name);

// Ends the process through Panic for the environment variable name whose text did not parse:
// "log: error parsing NAME=\"text\": <error>".
[[noreturn]] void envParseFailure(const char* name, std::string_view text,
                                  const platform::Error& error);

// The threshold from TAVREL_STDERRTHRESHOLD, or 2 (ERROR) when it is unset or empty. Returns
// the error "Invalid TAVREL_STDERRTHRESHOLD value \"text\": <error>." when the variable holds no
// threshold, for the caller to end the process with; the threshold is then unchanged.
[[nodiscard]] platform::Error thresholdFromEnvironment();

}  // namespace tavrel::base::log::internal

#endif  // TAVREL_BASE_LOG_INTERNAL_SETTINGS_H_
