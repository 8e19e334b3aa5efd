// The values the file sink fixes at start-up: the process id, the size limit from
// TAVREL_MAX_LOG_MB, the program, host and user names of the file names, and the variables of the
// four flags log_dir, log_link, logbuflevel and disable_log_to_disk, which the library's start-up
// (base/log/start_up.cc) declares.
//
// The library's start-up runs startFileSettings and, later in its order, startFileNames, each on
// the start-up thread; both are idempotent. Afterwards fileSettings() may be read from any
// thread. The helpers below them are pure and safe to call from any thread.
#ifndef TAVREL_BASE_LOG_INTERNAL_FILE_SETTINGS_H_
#define TAVREL_BASE_LOG_INTERNAL_FILE_SETTINGS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/internal/file_sink.h"
#include "platform/error.h"

namespace tavrel::base::log::internal {

// An environment variable's value; nullopt when unset.
using Getenv = std::function<std::optional<std::string>(const char* name)>;

// The process's environment.
std::optional<std::string> processEnv(const char* name);

// The number in the variable name, written as an unsigned integer literal ("200", "0x10",
// "1_000"); def when it is unset or empty. Anything else ends the process with
// "log: error parsing NAME="value": <the parser's error>".
uint64_t envUint64(const char* name, uint64_t def, const Getenv& getenv = processEnv);

// megabytes MiB in bytes; the largest 64-bit number when that does not fit.
uint64_t maxLogSize(uint64_t megabytes);

// The last path element of argv0; "unknownprogram" when there is none.
std::string programName(std::string_view argv0);

// The host name up to its first "."; "unknownhost" when it could not be read.
std::string shortHostname(const platform::Result<std::string>& hostname);

// The login name with every character that is not an ASCII letter or digit made "_";
// "unknownuser" when it could not be found or is empty.
std::string lookupUser(const platform::Result<std::string>& login);

// The machine's host name, the login name of the user the process runs as, and the process's
// working directory.
platform::Result<std::string> machineHostname();
platform::Result<std::string> machineLogin();
platform::Result<std::string> machineWorkingDir();

struct FileSettings {
  int64_t pid = 0;
  uint64_t maxSize = 0;  // bytes
  std::string program;
  std::string* logDir = nullptr;  // the flags' variables, set by the start-up as it declares them
  std::string* logLink = nullptr;
  int64_t* logbuflevel = nullptr;
  bool* disableLogToDisk = nullptr;
  std::string host, user;  // set by startFileNames
};

// Reads the process id and TAVREL_MAX_LOG_MB (200 by default) and takes the program name.
// Returns the process's settings, for the start-up to add the flags' variables to.
FileSettings& startFileSettings();

// Looks up the short host name and the user name.
void startFileNames();

// The settings made so far.
const FileSettings& fileSettings();

// What this program's build information says for the log file header; the time in the US
// Pacific zone is worked out when first asked for.
BuildFacts processBuildFacts();

// The process's file sink configuration: the settings above, the build information, the
// logtostderr setting, the machine's clock, environment and working directory; initialized
// tells whether the process initialiser has run. REQUIRES: startFileSettings and startFileNames
// have run.
FileSinkConfig processFileConfig(std::function<bool()> initialized);

}  // namespace tavrel::base::log::internal

#endif  // TAVREL_BASE_LOG_INTERNAL_FILE_SETTINGS_H_
