/*
 * Turns flag and environment text into the logging settings, and the settings back into text. The
 * level and severity setters parse and check first and store last, so a returned error leaves the
 * old value in place. The environment's threshold goes through the same setter as the flag, so
 * both take the same texts. A bad threshold is returned to the caller, while a bad switch ends the
 * process at once.
 */
#include "base/log/internal/settings.h"

#include <cstdlib>

#include "base/internal/panic.h"
#include "base/internal/parse.h"
#include "platform/text/format.h"

namespace tavrel::base::log::internal {
namespace {

using platform::Sprintf;

constexpr int32_t kMinSeverity = logsink::kInfo.value;
constexpr int32_t kMaxSeverity = logsink::kFatal.value;

// An environment variable's text; empty when it is unset.
std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  // A string_view may not be built from a null pointer. The view points into the environment's own
  // storage, so it holds only until the variable is changed.
  return value == nullptr ? std::string_view() : value;
}

}  // namespace

constinit bool logtostderr = false;
constinit bool alsologtostderr = false;

std::any levelValue::Get() const { return level_.load(std::memory_order_relaxed); }

platform::Error levelValue::Set(std::string_view text) {
  const base::internal::Parsed<int64_t> n = base::internal::ParseInt(text, 10, 64);
  if (n.error) return n.error;
  const auto level = static_cast<int32_t>(n.value);
  // The address of the cell decides, not its value: the process's v has to go through setV,
  // because a plain store would leave call-site levels cached under the old v.
  if (&level_ == &verbose().v) {
    verbose().setV(level);
  } else {
    level_.store(level, std::memory_order_relaxed);
  }
  return {};
}

std::string levelValue::String() const {
  return Sprintf("%d", level_.load(std::memory_order_relaxed));
}

platform::Error vModuleFlag::Set(std::string_view text) {
  if (flags_ == nullptr) return platform::Error::New("vmodule: no verbosity settings");
  return flags_->setVModule(text);
}

std::string vModuleFlag::String() const {
  return flags_ == nullptr ? std::string() : flags_->vModuleString();
}

logsink::Severity severityFlag::get() const {
  return logsink::Severity{static_cast<int8_t>(value_.load(std::memory_order_relaxed))};
}

platform::Error severityFlag::Set(std::string_view text) {
  // Names are tried first and numbers second, so a text that is neither gets the number parser's
  // error.
  const logsink::ParsedSeverity named = logsink::ParseSeverity(text);
  int64_t severity = named.severity.value;
  if (named.err) {
    const base::internal::Parsed<int64_t> n = base::internal::ParseInt(text, 10, 64);
    if (n.error) return n.error;
    // Checked in 64 bits, before narrowing: 4294967297 is refused here instead of wrapping to 1.
    if (n.value < kMinSeverity || n.value > kMaxSeverity) {
      return platform::Error::New(Sprintf("Severity %d out of range (min %d, max %d).", n.value,
                                          kMinSeverity, kMaxSeverity));
    }
    severity = n.value;
  }
  value_.store(static_cast<int32_t>(severity), std::memory_order_relaxed);
  return {};
}

void severityFlag::set(logsink::Severity severity) {
  value_.store(severity.value, std::memory_order_relaxed);
}

std::string severityFlag::String() const {
  return Sprintf("%d", value_.load(std::memory_order_relaxed));
}

severityFlag& stderrThreshold() {
  static severityFlag* const threshold = new severityFlag(logsink::kError);  // never destroyed
  return *threshold;
}

bool envBool(const char* name) {
  const std::string_view text = env(name);
  if (text.empty()) return false;
  const base::internal::Parsed<bool> on = base::internal::ParseBool(text);
  // Does not return, so the value below comes from a successful parse.
  if (on.error) envParseFailure(name, text, on.error);
  return on.value;
}

void envParseFailure(const char* name, std::string_view text, const platform::Error& error) {
  base::internal::Panic(Sprintf("log: error parsing %s=%q: %v", name, text, error));
}

platform::Error thresholdFromEnvironment() {
  const std::string_view threshold = env("TAVREL_STDERRTHRESHOLD");
  if (threshold.empty()) {
    stderrThreshold().set(logsink::kError);
  } else if (const platform::Error error = stderrThreshold().Set(threshold)) {
    return platform::Error::New(
        Sprintf("Invalid TAVREL_STDERRTHRESHOLD value %q: %v.", threshold, error));
  }
  return {};
}

}  // namespace tavrel::base::log::internal
