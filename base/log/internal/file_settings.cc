/*
 * Gathers what the file sink needs to know about the process and packs it into a FileSinkConfig.
 * One process-wide FileSettings is filled in two steps, startFileSettings and then startFileNames,
 * and processFileConfig copies from it, so both must come first. The machine lookups return a
 * Result, and small pure helpers turn a failed host or login lookup into a fallback name, so
 * neither stops start-up. A malformed size limit does end the process.
 */
#include "base/log/internal/file_settings.h"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

#include "base/build/build.h"
#include "base/internal/parse.h"
#include "base/log/internal/settings.h"
#include "platform/syserror.h"
#include "platform/text/format.h"

namespace tavrel::base::log::internal {

namespace {

// Never deleted, so code that runs during static destruction can still read the settings.
FileSettings& settings() {
  static FileSettings* const s = new FileSettings();  // lives as long as the process
  return *s;
}

// Spelled out so that the locale has no say; the bytes of a non-ASCII UTF-8 character all fail the
// test.
bool isAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// A variable that is set but empty gives an empty string, not nullopt.
std::optional<std::string> processEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return value;
}

uint64_t envUint64(const char* name, uint64_t def, const Getenv& getenv) {
  const std::optional<std::string> value = getenv(name);
  if (!value || value->empty()) return def;
  // Base 0 lets the prefix choose the base, so "0x10" is 16.
  const base::internal::Parsed<uint64_t> parsed = base::internal::ParseUint(*value, 0, 64);
  if (parsed.error) envParseFailure(name, *value, parsed.error);
  return parsed.value;
}

uint64_t maxLogSize(uint64_t megabytes) {
  constexpr int kShift = 20;  // 1 MiB
  // The limit is 2^44 - 1: 2^44 megabytes shifted by 20 would wrap to 0. An ordinary 200 becomes
  // 209715200.
  if (megabytes > (std::numeric_limits<uint64_t>::max() >> kShift)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return megabytes << kShift;
}

std::string programName(std::string_view argv0) {
  while (!argv0.empty() && argv0.back() == '/') argv0.remove_suffix(1);
  // Trailing slashes are gone by now, so "/usr/bin/encoder/" gives "encoder"; "/" has become empty
  // and takes the fallback.
  const size_t slash = argv0.rfind('/');
  if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
  return argv0.empty() ? "unknownprogram" : std::string(argv0);
}

std::string shortHostname(const platform::Result<std::string>& hostname) {
  if (!hostname.ok()) return "unknownhost";
  // Without a dot, find returns npos and substr keeps the whole name; "node7.lab" becomes "node7".
  return hostname->substr(0, hostname->find('.'));
}

// The result is one dot-separated part of a log file's name, so a dot or slash must not survive:
// "build-bot.x" becomes "build_bot_x". Replacement goes byte by byte, so a two-byte character
// becomes "__".
std::string lookupUser(const platform::Result<std::string>& login) {
  std::string user = login.ok() && !login->empty() ? *login : "unknownuser";
  for (char& c : user) {
    if (!isAsciiLetterOrDigit(c)) c = '_';
  }
  return user;
}

platform::Result<std::string> machineHostname() {
  char name[256];
  if (gethostname(name, sizeof name) != 0) return platform::ErrnoError("gethostname", errno);
  // A name that was cut to fit may come back without its terminator.
  name[sizeof name - 1] = '\0';
  return std::string(name);
}

platform::Result<std::string> machineLogin() {
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size.
  std::vector<char> buffer(suggested > 0 ? suggested : 16384);
  passwd entry;
  passwd* found = nullptr;
  const int err = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
  // getpwuid_r returns the error number itself; 0 with a null found means that the user id has no
  // entry.
  if (err != 0) return platform::ErrnoError("getpwuid", err);
  if (found == nullptr) return platform::Error::New("user: unknown user id");
  // pw_name points into buffer, so it is copied before buffer goes away.
  return std::string(found->pw_name);
}

platform::Result<std::string> machineWorkingDir() {
  std::vector<char> buffer(4096);
  // ERANGE means the path did not fit: try again with 8192 bytes, then 16384 and so on. Other
  // errors are returned.
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return platform::ErrnoError("getwd", errno);
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

FileSettings& startFileSettings() {
  static std::once_flag once;
  // Later calls skip the block and just return the settings, so flag variables added in between
  // are kept.
  std::call_once(once, [] {
    FileSettings& s = settings();
    s.pid = getpid();
    s.maxSize = maxLogSize(envUint64("TAVREL_MAX_LOG_MB", 200));
    s.program = programName(program_invocation_name != nullptr ? program_invocation_name : "");
  });
  return settings();
}

void startFileNames() {
  static std::once_flag once;
  std::call_once(once, [] {
    FileSettings& s = settings();
    s.host = shortHostname(machineHostname());
    s.user = lookupUser(machineLogin());
  });
}

const FileSettings& fileSettings() { return settings(); }

BuildFacts processBuildFacts() {
  const build::Toolchain& toolchain = build::Compiled();
  // Filled by position: the last five members are all strings, so a swapped pair would still
  // compile.
  return {[] {
            static const std::string text = build::TimePST();  // the zone is looked up once
            return text;
          },
          build::Time().time_since_epoch().count(),
          build::Stamped().buildLocation,
          std::string(toolchain.compiler),
          std::string(toolchain.version),
          std::string(toolchain.os),
          std::string(toolchain.arch)};
}

FileSinkConfig processFileConfig(std::function<bool()> initialized) {
  const FileSettings& s = settings();
  FileSinkConfig config;
  config.pid = s.pid;
  config.maxSize = s.maxSize;
  config.program = s.program;
  config.host = s.host;
  config.user = s.user;
  config.build = processBuildFacts();
  // These are pointers, unlike the strings copied above, so the sink sees values the flags are
  // given later.
  config.flags = {s.logDir, s.logLink, s.logbuflevel, s.disableLogToDisk};
  config.initialized = std::move(initialized);
  // Asked on each call, so a later change of the setting takes effect.
  config.logToStderr = [] { return switchOn(logtostderr); };
  config.now = [] { return logsink::ZonedTime::Local(std::chrono::system_clock::now()); };
  config.getenv = processEnv;
  config.workingDir = machineWorkingDir;
  return config;
}

}  // namespace tavrel::base::log::internal
