// The program's answers to "--help" and "--version", the only arguments it reads.
//
// All functions are safe to call from any thread.
#ifndef TAVREL_ENCODER_USAGE_H_
#define TAVREL_ENCODER_USAGE_H_

#include <optional>
#include <span>
#include <string>

namespace tavrel::encoder {

// The usage, the environment variables and the exit statuses, for --help.
std::string usageText();

// "ovk_encoder " and the version, for --version.
std::string versionLine();

// When the first argument after the program's name is "--help" or "--version", writes the
// answer to outFd and returns the exit status (0, or 1 when the answer cannot be written);
// otherwise returns nullopt and the arguments are ignored.
std::optional<int> answerArguments(std::span<char* const> argv, int outFd);

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_USAGE_H_
