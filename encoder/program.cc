/*
 * Chooses one of three paths for a command line and turns it into an exit status. RunProgram sends
 * an empty command line to the environment-only filter, a leading kJoinCommand to the join
 * command, and everything else to option parsing. That last path answers help and version first,
 * then reads the settings, checks them against the options, resolves the inputs and checks the
 * output, and only then calls runEncoder. A command line at fault returns kUsageStatus; settings,
 * inputs or an output path that fail are logged and return 1.
 */
#include "encoder/program.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "encoder/driver.h"
#include "encoder/inputs.h"
#include "encoder/join_command.h"
#include "encoder/options.h"
#include "encoder/program_output.h"
#include "encoder/usage.h"
#include "log/log.h"
#include "platform/os/console.h"

namespace tavrel::encoder {

using platform::Error;
using platform::Result;

namespace {

constexpr char kProgram[] = "ovk_encoder";

// Writes to the console, not through the log, because parsing can fail before UsePersonLayout has
// set the layout of messages.
int usageError(const Error& err) {
  platform::os::StderrConsole().WriteLines(std::string(kProgram) + ": " + err.Text() + "\n" +
                                           kUsageHint + "\n");
  return kUsageStatus;
}

// WriteAll's result tests true on failure, so --help written to a full disk exits with 1.
int answer(const std::string& text) { return platform::os::WriteAll(STDOUT_FILENO, text) ? 1 : 0; }

// The environment variable name, or nullptr when unset; what Environment wants of getenv.
const char* getVariable(const char* name) { return std::getenv(name); }

// A variable set to nothing counts as unset, as it does in OptionEnvironment.
bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// How the messages name the browser settings: the option given, else the variable set, else both.
SettingNames settingNames(const Options& options) {
  // When only the variable is set, no branch assigns browserPath and the name that SettingNames
  // starts with stays.
  SettingNames names;
  if (options.variables.contains(kBrowserPathVariable)) {
    names.browserPath = "--browser";
  } else if (!isSet(kBrowserPathVariable)) {
    names.browserPath = "--browser PATH or KESTOR_PATH";
  }
  if (options.variables.contains(kBrowserAddressVariable)) names.browserAddress = "--attach";
  return names;
}

// Verbose lines of the program's own directory, besides those TOLVARI_VMODULE asks for.
void showVerbose() {
  const char* vmodule = std::getenv("TOLVARI_VMODULE");
  // The patterns from the variable are passed on together with the added one. The null check is
  // needed because a std::string cannot be built from a null pointer.
  log::SetVmodule(std::string(vmodule ? vmodule : "") + ",encoder=1");
}

// Reads the variables directly, without OptionEnvironment, so the defaults chosen for people do
// not apply here.
int runWithoutArguments(const Streams& streams, const platform::Signal& terminate) {
  Result<Settings> settings = ReadSettings(getVariable);
  if (!settings.ok()) {
    log::Errorf("%v", settings.error());
    return 1;
  }
  return runEncoder(Invocation{.settings = std::move(settings).value()}, streams, terminate);
}

int runWithArguments(std::span<char* const> argv, const Streams& streams,
                     const platform::Signal& terminate) {
  Result<Options> options = ParseOptions(argv);
  if (!options.ok()) return usageError(options.error());
  // Answered before the settings are read, so a bad variable cannot keep anyone from the help.
  if (options->action == Options::Action::kHelp) return answer(usageText());
  if (options->action == Options::Action::kVersion) return answer(versionLine());
  log::UsePersonLayout(kProgram, options->quiet);
  if (options->action == Options::Action::kCountFrames) {
    return CountFrames(options->inputs, streams.in, streams.out, terminate);
  }
  if (options->verbose) showVerbose();

  const Environment variables = getVariable;
  Result<Settings> settings =
      ReadSettings(OptionEnvironment(*options, variables, streams.stderrTerminal));
  if (!settings.ok()) {
    log::Errorf("%v", settings.error());
    return 1;
  }
  // ParseOptions already refuses -j with --engine recorder; this catches the engine coming from
  // the environment, as with OVK_ENGINE=recorder and -j 2.
  if (options->parallel && settings->engine == Engine::kRecorder) {
    return usageError(Error::New("-j is for the webcodecs engine, not the recorder (OVK_ENGINE)"));
  }
  if (settings->engine == Engine::kRecorder && settings->encoding.bitrate) {
    // Measured on a test pattern from 320x240 to 1280x720: 12% to 117% of the rate asked for,
    // the smaller share at the higher rates and the smaller sizes.
    log::Warnf(
        "the recorder engine takes the bitrate as a loose target: the browser's recorder times "
        "frames by the clock of drawing and writes from an eighth of the rate to a little more; "
        "the webcodecs engine keeps closer to it");
  }
  // Checked on the final codec, which may come from a variable: "-o a.webm" with OVK_CODEC=h264
  // fails here.
  if (Error err = CheckContainer(options->output, settings->encoding.codec)) {
    return usageError(err);
  }
  Result<std::vector<std::string>> inputs = ResolveInputs(options->inputs);
  if (!inputs.ok()) {
    log::Errorf("%v", inputs.error());
    return 1;
  }
  // Moves the settings out, so every check that reads them has to stand above. An output of "-"
  // becomes the empty path, which means standard output.
  Invocation run{.settings = std::move(settings).value(),
                 .inputs = std::move(inputs).value(),
                 .outputPath = options->output == "-" ? "" : options->output,
                 .forPeople = true,
                 .hints = !options->quiet,
                 .names = settingNames(*options)};
  // Refuses an existing file without -y before any encoding work is done.
  if (!run.outputPath.empty()) {
    if (Error err = CheckOutputPath(run.outputPath, options->overwrite)) {
      log::Errorf("%v", err);
      return 1;
    }
  }
  return runEncoder(run, streams, terminate);
}

// The join command; argv starts with its name.
int runJoin(std::span<char* const> argv) {
  Result<JoinOptions> options = ParseJoinOptions(argv);
  if (!options.ok()) return usageError(options.error());
  if (options->help) return answer(usageText());
  log::UsePersonLayout(kProgram, false);
  return RunJoin(*options);
}

}  // namespace

int RunProgram(std::span<char* const> argv, const platform::Signal& terminate) {
  const Streams streams{
      .in = STDIN_FILENO, .out = STDOUT_FILENO, .stderrTerminal = ::isatty(STDERR_FILENO) == 1};
  // Also covers an argv with no entries at all, so argv[1] exists on the next line.
  if (argv.size() <= 1) return runWithoutArguments(streams, terminate);
  // Only the first argument can name the command. subspan(1) puts that name where a program's name
  // would stand.
  if (std::string_view(argv[1]) == kJoinCommand) return runJoin(argv.subspan(1));
  return runWithArguments(argv, streams, terminate);
}

}  // namespace tavrel::encoder
