// The program's answers to --help and --version.
//
// All functions are safe to call from any thread.
#ifndef TAVREL_ENCODER_USAGE_H_
#define TAVREL_ENCODER_USAGE_H_

#include <string>

namespace tavrel::encoder {

// Both forms of the command line, every option, examples, the environment variables and the
// exit statuses, for --help (and the man page made from it).
std::string usageText();

// "ovk_encoder " and the version, for --version.
std::string versionLine();

// The line after a usage error's own.
inline constexpr char kUsageHint[] = "Try 'ovk_encoder --help'.";

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_USAGE_H_
