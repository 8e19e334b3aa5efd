/*
 * Parses the join command's arguments, carries the join out, and separately prints the frame count
 * of a set of inputs. ParseJoinOptions hands its error back unlogged, while RunJoin and
 * CountFrames return an exit status. With -h it returns before checking for parts and output, so
 * callers must test help before passing the options to RunJoin.
 */
#include "encoder/join_command.h"

#include <getopt.h>

#include "encoder/input_count.h"
#include "encoder/inputs.h"
#include "encoder/join/join.h"
#include "encoder/program_output.h"
#include "log/log.h"
#include "platform/os/console.h"
#include "platform/text/format.h"

namespace tavrel::encoder {

using platform::Error;
using platform::Result;
using platform::Sprintf;

namespace {

constexpr char kShortOptions[] = ":o:yh";  // ':' first: a missing value returns ':'
const option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"overwrite", no_argument, nullptr, 'y'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// The option getopt_long has just refused, as it was written.
std::string refused(std::span<char* const> argv) {
  if (optopt != 0) return std::string("-") + static_cast<char>(optopt);
  // optopt is 0 for an unknown long name, and optind is already past it, so --foo=1 is reported as
  // --foo.
  const std::string_view written = optind > 0 ? argv[optind - 1] : "";
  return std::string(written.substr(0, written.find('=')));
}

}  // namespace

Result<JoinOptions> ParseJoinOptions(std::span<char* const> argv) {
  JoinOptions options;
  // The scan then starts at argv[1]: argv[0] is read neither as an option nor as a part.
  optind = 0;  // a full restart of getopt_long's scan
  opterr = 0;  // the messages are ours
  const int argc = static_cast<int>(argv.size());
  for (int c; (c = getopt_long(argc, argv.data(), kShortOptions, kLongOptions, nullptr)) != -1;) {
    switch (c) {
      case 'o':
        // Refused here so that an empty output after the loop can only mean that -o was not given.
        if (*optarg == '\0') return Error::New("join: -o \"\": not a file name");
        options.output = optarg;
        break;
      case 'y':
        options.overwrite = true;
        break;
      case 'h':
        options.help = true;
        return options;
      case ':':
        return Error::New(Sprintf("join: option '%s' needs a value", refused(argv)));
      default:
        return Error::New(Sprintf("join: unknown option '%s'", refused(argv)));
    }
  }
  // By default getopt_long moves operands behind the options, keeping their order: "a -o out b"
  // leaves a, b.
  options.parts.assign(argv.begin() + optind, argv.end());
  if (options.parts.empty()) return Error::New("join: no PART to join");
  if (options.output.empty()) return Error::New("join: no output (-o OUT, - for standard output)");
  return options;
}

int RunJoin(const JoinOptions& options) {
  if (options.output != "-") {
    if (Error err = CheckOutputPath(options.output, options.overwrite)) {
      log::Errorf("%v", err);
      return 1;
    }
  }
  if (Error err = join::JoinPartsToFile(options.parts, options.output)) {
    log::Errorf("%v", err);
    return 1;
  }
  return 0;
}

int CountFrames(const std::vector<std::string>& inputs, int in, int fd,
                const platform::Signal& terminate) {
  Result<std::vector<std::string>> resolved = ResolveInputs(inputs);
  if (!resolved.ok()) {
    log::Errorf("%v", resolved.error());
    return 1;
  }
  Result<int64_t> frames = CountInputFrames(*resolved, in, {.markDropped = true}, terminate);
  // Tested before the result, so a termination request is reported as such even when the count
  // also failed or finished.
  if (terminate.IsClosed()) {
    log::Errorf("stopped by a termination signal");
    return 1;
  }
  if (!frames.ok()) {
    log::Errorf("%v", frames.error());
    return 1;
  }
  return platform::os::WriteAll(fd, Sprintf("%d\n", *frames)) ? 1 : 0;
}

}  // namespace tavrel::encoder
