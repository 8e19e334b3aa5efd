// The program's command line in its arguments form, "ovk_encoder [OPTIONS] [INPUT...]", parsed
// with getopt_long. Most options stand for one of the environment variables that the settings
// are read from (encoder/settings.h) and override it: the settings are then read from the
// environment with the options' values over it (OptionEnvironment), so that both ways of setting
// a value are checked and read alike. This form's defaults are chosen for people: the webcodecs
// engine, 30 frames per second, H.264 for an output named *.mp4, and the progress line when
// standard error is a terminal.
//
// ParseOptions uses getopt_long's process-wide state: call it from one thread at a time. The
// other functions are pure.
#ifndef TAVREL_ENCODER_OPTIONS_H_
#define TAVREL_ENCODER_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encoder/settings.h"
#include "platform/error.h"

namespace tavrel::encoder {

struct Options {
  enum class Action { kEncode, kHelp, kVersion, kCountFrames };
  Action action = Action::kEncode;
  std::vector<std::string> inputs;  // as given ("-": standard input); none: standard input
  std::string output;               // empty or "-": standard output
  bool overwrite = false;           // -y
  bool quiet = false;               // -q: errors only
  bool verbose = false;             // -v: why set-up failed, every skipped image
  bool parallel = false;            // -j was given
  std::optional<bool> progress;     // --progress or --no-progress, the last one given
  // The values of the options that stand for a variable, by the variable's name.
  std::map<std::string, std::string, std::less<>> variables;
};

// The exit status of a command line that cannot be run.
inline constexpr int kUsageStatus = 2;

// Parses the arguments after argv[0]. Fails on an unknown option, a missing value or a bad one,
// with one line that names the option (and the value); the caller adds the hint to --help.
[[nodiscard]] platform::Result<Options> ParseOptions(std::span<char* const> argv);

// A bitrate in bits per second: a number with an optional "k" (thousands) or "M" (millions)
// suffix, a whole number of bits in the end ("2500k", "2.5M", "800000"), from 1000 to 1000000000.
[[nodiscard]] platform::Result<int64_t> ParseBitrate(std::string_view text);

// The containers that an output's name can ask for.
enum class Container { kWebM, kMP4 };

// Fails when output's extension asks for a container that cannot hold codec's video: VP8, VP9
// and AV1 go into WebM (".webm", ".mkv"), H.264 into MP4 (".mp4"). Any other name takes the
// codec's own container.
platform::Error CheckContainer(std::string_view output, engine::Codec codec);

// The environment as the options see it: an option's value over its variable's, then the
// variable's, then this form's default where neither says anything (OVK_ENGINE webcodecs,
// OVK_FRAME_RATE 30; OVK_CODEC h264 when the output's name ends in ".mp4"; OVK_PROGRESS 1 when
// stderrTerminal). With quiet, OVK_PROGRESS is 0 whatever --progress or the variable says.
// REQUIRES: options and env outlive the result.
Environment OptionEnvironment(const Options& options, const Environment& env, bool stderrTerminal);

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_OPTIONS_H_
