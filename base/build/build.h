// Facts about how and from which sources the program was built.
//
// The build stamps fifteen text values into the program when it links it (see
// base/build/CMakeLists.txt); a program linked without a stamp keeps every value at its default.
// Init normalises them once: each value is trimmed of surrounding white space, and an empty one
// takes its default. The operations here turn the values into the texts that the rest of the
// system shows. Every operation reads the process-wide values unless given others; the values are
// read-only after normalisation, so all functions are safe to call from any thread.
#ifndef TAVREL_BASE_BUILD_BUILD_H_
#define TAVREL_BASE_BUILD_BUILD_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tavrel::base::build {

// The build values, normalised. Defaults in parentheses.
struct Values {
  std::string buildLocation;         // user@host:build directory ("redacted@redacted:.")
  std::string buildTool;             // build tool and its release ("unknown")
  std::string buildLabel;            // release label, `git describe` ("")
  std::string workspaceName;         // workspace of the sources ("redacted")
  std::string buildTimestamp;        // build time, decimal Unix seconds ("0")
  std::string changelist;            // commits in the sources' history, decimal ("")
  std::string clientState;           // "1" clean sources, "0" local changes ("unknown")
  std::string depotPath;             // depot the sources come from ("redacted")
  std::string buildTarget;           // target label, //dir:name ("unknown")
  std::string buildID;               // unique id of the build, the commit hash ("unknown")
  std::string pgoProfile;            // profile-guided optimisation profile or "none" ("unknown")
  std::string protoOverrides;        // protocol-buffer overrides or "none" ("unknown")
  std::string toolchainExperiments;  // comma-separated toolchain experiments ("unknown")
  std::string workspaceSnapshot;     // snapshot number of the workspace ("unknown")
  std::string baselineChangelist;    // baseline changelist, decimal ("")
};

// The texts fixed by the compiler that built this program.
struct Toolchain {
  std::string_view compiler;  // short name: "gcc", "clang"
  std::string_view version;   // major.minor.patch of the compiler
  std::string_view os;        // "linux", "darwin", ...
  std::string_view arch;      // "amd64", "arm64", ...
  // The compiler's name in the summary's experiments line, "Built with GCC experiments: ".
  std::string_view label;  // "GCC", "Clang"
};

// The package start-up: normalises the stamped values. Idempotent; the other operations run it
// themselves when it has not run yet.
void Init();

// The process's normalised build values.
const Values& Stamped();

// The toolchain of this program.
const Toolchain& Compiled();

// The build time: buildTimestamp as Unix seconds, the epoch when it is not a decimal number.
// Shown in the local time zone wherever it is formatted.
std::chrono::sys_seconds Time(const Values& values = Stamped());

// The build time in the US Pacific zone, "Dec 31 1969 16:00:00 -0800" (day of the month padded
// with a blank); in the local zone when the time-zone database has no America/Los_Angeles.
std::string TimePST(const Values& values = Stamped());

// changelist and baselineChangelist as numbers; 0 when they are not decimal numbers.
int64_t CL(const Values& values = Stamped());
int64_t BaselineCL(const Values& values = Stamped());

// "mint" for clientState "1", "modified" for "0", "unknown" otherwise.
std::string_view ClientStatus(const Values& values = Stamped());

// The workspace the program was built from.
struct NolbInfo {
  std::string snapshot;
};

// The workspace information; fails with "no NOLB information available" when
// workspaceSnapshot is "unknown".
[[nodiscard]] platform::Result<NolbInfo> NOLB(const Values& values = Stamped());

// One line on the source client: "changelist 0 in a unknown client based on redacted", with a
// baseline clause when the baseline differs and a workspace clause when NOLB answers.
std::string ClientInfo(const Values& values = Stamped());

// The multi-line build summary, every line beginning with prefix and ending with a newline. The
// toolchain's settings are labelled "Built with GCC experiments: " (after the compiler, see
// Toolchain::label) and "Built with protobuf overrides: ".
std::string Summary(std::string_view prefix, const Values& values = Stamped());

}  // namespace tavrel::base::build

#endif  // TAVREL_BASE_BUILD_BUILD_H_
