#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "log/internal/logger.h"
#include "platform/os/console.h"
#include "platform/stack/stack.h"
#include "platform/text/strings.h"

namespace tavrel::log {
namespace {

using internal::VmoduleMap;

// The process-wide state of the facade.
struct Logger {
  std::mutex mu;
  int pid = 0;  // guarded by mu; fetched with the first line
  // guarded by mu; standard error's console, shared with the status line
  platform::os::Console* out = &platform::os::StderrConsole();
  std::unique_ptr<platform::os::Console> testOut;  // guarded by mu; out when a test set one
  // Replaced whole by SetVmodule and read without mu.
  std::atomic<std::shared_ptr<const VmoduleMap>> vmodule{std::make_shared<const VmoduleMap>()};
};

// Never destroyed, so that lines can be written until the process ends.
Logger& logger() {
  static Logger* const instance = new Logger;
  return *instance;
}

// A 64-bit decimal integer with an optional sign, or 0 when text is anything else.
int64_t parseLevel(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  int64_t level = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), level);
  return error == std::errc() && end == text.data() + text.size() ? level : 0;
}

}  // namespace

namespace internal {

VmoduleMap calculateVmoduleMap(std::string_view text) {
  VmoduleMap table;
  for (std::string_view piece : platform::text::Split(text, ',')) {
    const std::vector<std::string_view> parts = platform::text::Split(piece, '=');
    if (parts.size() != 2) continue;
    table.insert_or_assign(std::string(platform::text::TrimSpace(parts[0])), parseLevel(parts[1]));
  }
  return table;
}

bool vmoduleKeyMatches(std::string_view key, std::string_view name) {
  if (key.ends_with('*')) return name.starts_with(key.substr(0, key.size() - 1));
  return key == name;
}

bool vmoduleAllows(const VmoduleMap& table, std::string_view directory, int level) {
  for (const auto& [key, allowed] : table) {
    if (allowed >= level && vmoduleKeyMatches(key, directory)) return true;
  }
  return false;
}

bool vmoduleAllowsSomewhere(const VmoduleMap& table, int level) {
  for (const auto& [key, allowed] : table) {
    if (allowed >= level) return true;
  }
  return false;
}

std::string_view directoryName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view parent = path.substr(0, slash);
  return parent.substr(parent.rfind('/') + 1);
}

// Out of line, as Output is, so that the depth count sees one frame for each.
[[gnu::noinline]] FileLine fileLineHelper(int level, int depth) {
  FileLine result{"???", 0, level <= 0};
  const std::shared_ptr<const VmoduleMap> table = logger().vmodule.load();
  // A verbose line that no entry allows anywhere is dropped without the caller's position: the
  // first position lookup reads the debug information, which takes a large part of a second.
  if (!result.write && !vmoduleAllowsSomewhere(*table, level)) return result;
  const std::optional<platform::stack::SourcePosition> position =
      platform::stack::CallerPosition(depth);
  if (!position) return result;
  const std::string_view path = position->file;
  const size_t slash = path.rfind('/');
  result.line = position->line;
  result.file = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  if (slash != std::string_view::npos && !result.write) {
    result.write = vmoduleAllows(*table, directoryName(path), level);
  }
  return result;
}

std::string formatLine(char severityLetter, std::string_view time, int pid, std::string_view file,
                       int line, std::string_view message) {
  std::string oneLine;
  oneLine.reserve(message.size());
  for (char c : message) {
    if (c == '\n') {
      oneLine.append("\\n");
    } else {
      oneLine.push_back(c);
    }
  }
  return platform::Sprintf("%c%s %5d %s:%d] %s\n", severityLetter, time, pid, file, line, oneLine);
}

void SetOutputForTest(int fd) {
  Logger& state = logger();
  std::lock_guard lock(state.mu);
  state.testOut.reset();
  if (fd != STDERR_FILENO) state.testOut = std::make_unique<platform::os::Console>(fd, false);
  state.out = state.testOut ? state.testOut.get() : &platform::os::StderrConsole();
}

}  // namespace internal

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* text = std::getenv("TOLVARI_VMODULE");
    SetVmodule(text != nullptr ? text : "");
  });
}

[[gnu::noinline]] void Output(int depth, int level, char severityLetter, std::string_view format,
                              std::span<const platform::FormatArg> args) {
  const internal::FileLine position = internal::fileLineHelper(level, depth + 1);
  if (!position.write) return;
  const std::string time = TimeForLog(std::chrono::system_clock::now());
  const std::string message = args.empty() ? std::string(format) : platform::Format(format, args);
  Logger& state = logger();
  std::lock_guard lock(state.mu);
  if (state.pid == 0) state.pid = getpid();
  state.out->WriteLines(
      internal::formatLine(severityLetter, time, state.pid, position.file, position.line, message));
}

void SetVmodule(std::string_view text) {
  logger().vmodule.store(std::make_shared<const VmoduleMap>(internal::calculateVmoduleMap(text)));
}

std::string TimeForLog(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const std::time_t clock = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&clock, &local);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time - seconds).count();
  return platform::Sprintf("%02d%02d %02d:%02d:%02d.%06d", local.tm_mon + 1, local.tm_mday,
                           local.tm_hour, local.tm_min, local.tm_sec, micros);
}

}  // namespace tavrel::log
