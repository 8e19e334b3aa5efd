// The raw build values as the linker finds them.
//
// The build generates one source file per stamped program that defines kLinkStamp; every other
// program links the weak definition of stamp_default.cc, whose values are all unset. Normalized
// turns raw values into the values the package offers. Constant data and a pure function: safe
// from any thread.
#ifndef TAVREL_BASE_BUILD_INTERNAL_STAMP_H_
#define TAVREL_BASE_BUILD_INTERNAL_STAMP_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/build/build.h"

namespace tavrel::base::build::internal {

// One text per build value; nullptr counts as empty. Plain pointers so that the stamp is
// constant data, in place before any code runs.
struct Stamp {
  const char* buildLocation = nullptr;
  const char* buildTool = nullptr;
  const char* buildLabel = nullptr;
  const char* workspaceName = nullptr;
  const char* buildTimestamp = nullptr;
  const char* changelist = nullptr;
  const char* clientState = nullptr;
  const char* depotPath = nullptr;
  const char* buildTarget = nullptr;
  const char* buildID = nullptr;
  const char* pgoProfile = nullptr;
  const char* protoOverrides = nullptr;
  const char* toolchainExperiments = nullptr;
  const char* workspaceSnapshot = nullptr;
  const char* baselineChangelist = nullptr;
};

// The program's stamp.
extern const Stamp kLinkStamp;

// stamp with every value trimmed of surrounding white space, and empty ones at their defaults.
Values Normalized(const Stamp& stamp);

// t formatted as TimePST formats the build time, in the named zone of the system's time-zone
// database, or in the local zone when that zone cannot be loaded.
std::string FormatInZone(std::chrono::sys_seconds t, std::string_view zone);

}  // namespace tavrel::base::build::internal

#endif  // TAVREL_BASE_BUILD_INTERNAL_STAMP_H_
