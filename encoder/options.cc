/*
 * Turns the command line into an Options value and lays it over the environment that the program
 * reads its settings from. ParseOptions scans the arguments with getopt_long and applies them one
 * at a time: plain switches become fields, while options that stand for a variable are checked and
 * kept as text under the variable's name. Pairs that do not go together are refused after the
 * scan, so their order does not matter. OptionEnvironment then answers lookups from the options
 * first, the real environment next and the defaults last. The scan keeps its state in getopt's
 * globals, so messages must be built before it moves on, and two parses must not overlap.
 */
#include "encoder/options.h"

#include <getopt.h>

#include <cctype>
#include <charconv>

#include <boost/url/parse.hpp>

#include "encoder/media/frame_range.h"
#include "encoder/media/frame_rate.h"
#include "encoder/progress.h"
#include "encoder/webcodecs/settings.h"
#include "platform/text/format.h"
#include "platform/text/port.h"
#include "platform/text/strings.h"

namespace tavrel::encoder {

using platform::Error;
using platform::Result;
using platform::Sprintf;

namespace {

// The values getopt_long returns for the options without a short form.
enum LongOnly : int {
  // Starts above the range of a character, so no value clashes with a short option; typedName
  // tells the two kinds apart by this limit.
  kEngine = 256,
  kBrowser,
  kAttach,
  kProgress,
  kNoProgress,
  kVersion,
  kFrames,
  kCountFrames,
  kAlpha,
  kBackground
};

// The letters here also appear as values in kLongOptions, which is how unknownOption finds out
// about a short option from optopt.
constexpr char kShortOptions[] = ":o:yc:r:b:j:qvh";  // ':' first: a missing value returns ':'
// A new option needs a row here and a case in apply, or else one in both variableValue and
// variableOf; without them its value would be checked as a file name and have no variable to go
// to. The row of zeros ends both getopt's search and longOption's.
const option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"overwrite", no_argument, nullptr, 'y'},
    {"codec", required_argument, nullptr, 'c'},
    {"frame-rate", required_argument, nullptr, 'r'},
    {"frames", required_argument, nullptr, kFrames},
    {"count-frames", no_argument, nullptr, kCountFrames},
    {"bitrate", required_argument, nullptr, 'b'},
    {"alpha", no_argument, nullptr, kAlpha},
    {"background", required_argument, nullptr, kBackground},
    {"engine", required_argument, nullptr, kEngine},
    {"parallel", required_argument, nullptr, 'j'},
    {"browser", required_argument, nullptr, kBrowser},
    {"attach", required_argument, nullptr, kAttach},
    {"progress", no_argument, nullptr, kProgress},
    {"no-progress", no_argument, nullptr, kNoProgress},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

const option* longOption(int value) {
  for (const option* o = kLongOptions; o->name != nullptr; ++o) {
    if (o->val == value) return o;
  }
  // Reached for a letter that is no option, such as the x of "-x".
  return nullptr;
}

// The argument getopt_long has just finished with: the option as it was written.
std::string_view lastArgument(std::span<char* const> argv) {
  // The bounds keep the index inside argv when it is empty or the scan has not begun.
  return optind > 0 && optind <= static_cast<int>(argv.size()) ? argv[optind - 1] : "";
}

// An option as the user wrote it, for a message: "--name" or "-c".
std::string typedName(std::span<char* const> argv, int value) {
  std::string_view written = lastArgument(argv);
  // "--codec=foo" is cut to "--codec". When the value is an argument of its own, the last argument
  // is that value and the name comes from the option's number: "--engine foo" gives "--engine".
  if (written.starts_with("--")) return std::string(written.substr(0, written.find('=')));
  if (value < 256) return std::string("-") + static_cast<char>(value);
  // The lookup must succeed, so callers pass only values that are in the table.
  return std::string("--") + longOption(value)->name;
}

Error unknownOption(std::span<char* const> argv) {
  // getopt_long leaves optopt at 0 for a long name it does not know, so the name has to come from
  // the argument itself.
  if (optopt == 0) {
    std::string_view written = lastArgument(argv);
    return Error::New(Sprintf("unknown option '%s'", written.substr(0, written.find('='))));
  }
  // "--quiet=1" ends up here: the option is known and optopt is its value, but it has no use for
  // the text after '='.
  if (const option* o = longOption(optopt); o != nullptr && o->has_arg == no_argument) {
    return Error::New(Sprintf("option '%s' takes no value", typedName(argv, optopt)));
  }
  return Error::New(Sprintf("unknown option '-%c'", static_cast<char>(optopt)));
}

Error badValue(std::span<char* const> argv, int value, std::string_view text, const Error& why) {
  return why.Wrap(Sprintf("%s %q", typedName(argv, value), text));
}

// Fails when text is not a browser's debugging address, ws://host[:port]/..., with a port from 1
// to 65535: the dial would refuse it only after the input is opened (status 1, not 2).
Error checkBrowserAddress(std::string_view text) {
  constexpr char kForm[] = "(ws://host:port/devtools/browser/...)";
  constexpr std::string_view kScheme = "ws://";
  const Error notAnAddress = Error::New(Sprintf("not a browser's debugging address %s", kForm));
  if (!text.starts_with(kScheme)) return notAnAddress;
  boost::system::result<boost::urls::url_view> url = boost::urls::parse_uri(text);
  // The whole authority, as written: the parser takes "h:92x2" as far as "h:92".
  const std::string_view authority =
      text.substr(kScheme.size(), text.find_first_of("/?#", kScheme.size()) - kScheme.size());
  // When nothing follows the authority, the search gives npos and substr takes the rest of the
  // text. The parse result must be tested first, because there is no URL to ask after a failure.
  if (!url || url->encoded_authority() != authority) return notAnAddress;
  if (url->encoded_host().empty()) return Error::New(Sprintf("no host %s", kForm));
  // A port may be left out; one that is written must be in range.
  if (url->has_port() && !platform::IsPort(url->port())) {
    return Error::New("the port is not a number from 1 to 65535");
  }
  return Error();
}

// The value of one option that stands for a variable, checked: its text for the variable.
Result<std::string> variableValue(int option, std::string_view text) {
  // The values pass on as typed once they are checked, except for the bitrate, which is rewritten
  // as a plain number.
  switch (option) {
    case 'r':
      if (Result<media::FrameRate> rate = media::ParseFrameRate(text); !rate.ok()) {
        return rate.error();
      }
      return std::string(text);
    case 'c':
      if (!CodecNamed(text)) return Error::New("not a codec (vp9, vp8, av1 or h264)");
      return std::string(text);
    case 'b': {
      Result<int64_t> bitrate = ParseBitrate(text);
      if (!bitrate.ok()) return bitrate.error();
      // "2.5M" is stored as "2500000".
      return std::to_string(*bitrate);
    }
    case 'j':
      if (!platform::text::WholeNumber(text, 1, webcodecs::kMaxParallel)) {
        return Error::New(Sprintf("not a whole number from 1 to %d", webcodecs::kMaxParallel));
      }
      return std::string(text);
    case kFrames:
      if (Result<media::FrameRange> range = media::ParseFrameRange(text); !range.ok()) {
        return range.error();
      }
      return std::string(text);
    case kEngine:
      if (text != "recorder" && text != "webcodecs") {
        return Error::New("not an engine (recorder or webcodecs)");
      }
      return std::string(text);
    case kAttach:
      if (Error err = checkBrowserAddress(text)) return err;
      return std::string(text);
    case kBackground:
      // The copy is there because the check needs text that ends in a null character, which a view
      // does not promise.
      if (text.empty() || !BackgroundSetting(std::string(text).c_str()).ok()) {
        return Error::New("not a colour (a name such as white, or #RRGGBB)");
      }
      return std::string(text);
    default:  // kBrowser
      if (text.empty()) return Error::New("not a file name");
      return std::string(text);
  }
}

const char* variableOf(int option) {
  switch (option) {
    case 'r':
      return media::kFrameRateVariable;
    case kFrames:
      return media::kFramesVariable;
    case 'c':
      return kCodecVariable;
    case 'b':
      return kBitrateVariable;
    case 'j':
      return webcodecs::kParallelVariable;
    case kEngine:
      return kEngineVariable;
    case kAttach:
      return kBrowserAddressVariable;
    case kBrowser:
      return kBrowserPathVariable;
    case kAlpha:
      return kAlphaVariable;
    case kBackground:
      return kBackgroundVariable;
  }
  // Options that are no variable have no name; apply handles those before it asks.
  return nullptr;
}

// Applies one option (with its value) to options.
Error apply(std::span<char* const> argv, int option, std::string_view value, Options& options) {
  // A repeated option replaces the earlier one. Help, version and counting frames share one field,
  // so the last of them wins.
  switch (option) {
    case 'o':
      if (value.empty()) return badValue(argv, option, value, Error::New("not a file name"));
      options.output = value;
      return Error();
    case 'y':
      options.overwrite = true;
      return Error();
    case 'q':
      options.quiet = true;
      return Error();
    case 'v':
      options.verbose = true;
      return Error();
    case 'h':
      options.action = Options::Action::kHelp;
      return Error();
    case kVersion:
      options.action = Options::Action::kVersion;
      return Error();
    case kCountFrames:
      options.action = Options::Action::kCountFrames;
      return Error();
    case kProgress:
    case kNoProgress:
      // Three states matter here: left unset, the choice falls to the environment or the terminal
      // in OptionEnvironment.
      options.progress = option == kProgress;
      return Error();
    case kAlpha:
      options.variables.insert_or_assign(kAlphaVariable, "1");
      return Error();
  }
  Result<std::string> text = variableValue(option, value);
  if (!text.ok()) return badValue(argv, option, value, text.error());
  options.variables.insert_or_assign(variableOf(option), std::move(text).value());
  // Remembers that -j was on the command line, which checkCombinations needs.
  options.parallel = options.parallel || option == 'j';
  return Error();
}

// The decimal number of 1 to digits digits that is all of text.
std::optional<int64_t> decimal(std::string_view text, size_t digits) {
  int64_t value = 0;
  if (text.empty() || text.size() > digits) return std::nullopt;
  // The number must use up the whole text, so "12a" fails. The sign is tested separately because
  // from_chars accepts a minus. The limit on digits, 10 or 6 for the callers here, keeps the value
  // and its later products within 64 bits.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text[0] == '-' ||
      text[0] == '+') {
    return std::nullopt;
  }
  return value;
}

// The container that name's extension asks for, ignoring case: WebM for ".webm" and ".mkv", MP4
// for ".mp4"; nullopt for any other name.
std::optional<Container> containerOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A slash after the last dot means that the dot belongs to a directory: "dir.mp4/out" has no
  // extension.
  if (dot == name.npos || name.find('/', dot) != name.npos) return std::nullopt;
  std::string extension(name.substr(dot + 1));
  // tolower is undefined for negative values, which a plain char can have in a name outside ASCII.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "webm" || extension == "mkv") return Container::kWebM;
  if (extension == "mp4") return Container::kMP4;
  return std::nullopt;
}

// The options that do not go together, in one line for each pair.
Error checkCombinations(const Options& options) {
  // The pointer leads into the map and stays good while options is unchanged. Only the command
  // line is looked at, so a setting from the environment does not cause a refusal here.
  const auto given = [&options](const char* variable) -> const std::string* {
    auto it = options.variables.find(variable);
    return it == options.variables.end() ? nullptr : &it->second;
  };
  const std::string* engine = given(kEngineVariable);
  if (options.parallel && engine && *engine == "recorder") {
    return Error::New("-j is for the webcodecs engine, not --engine recorder");
  }
  if (!given(kAlphaVariable)) return Error();
  if (given(kBackgroundVariable)) {
    return Error::New("--alpha and --background: a background leaves no alpha to keep");
  }
  const std::string* codec = given(kCodecVariable);
  if (codec && (*codec == "av1" || *codec == "h264")) {
    return Error::New(Sprintf("--alpha is for vp9 and vp8: %s video has no alpha channel here",
                              *codec));
  }
  // Without a codec an MP4 name would select h264 in OptionEnvironment, which cannot keep alpha.
  // When a codec is given, whether it fits the name is for CheckContainer to say.
  if (!codec && containerOf(options.output) == Container::kMP4) {
    return Error::New("--alpha is for WebM with vp9 or vp8: MP4 video has no alpha channel here");
  }
  return Error();
}

}  // namespace

Error CheckContainer(std::string_view output, engine::Codec codec) {
  std::optional<Container> container = containerOf(output);
  // A name with an unknown extension, or none, passes with any codec. Otherwise both sides must
  // agree on MP4: h264 into "out.webm" compares false with true and is refused.
  if (!container || (*container == Container::kMP4) == engine::InMP4(codec)) return Error();
  return Error::New(Sprintf("%s: %s video goes into %s, not %s", output, engine::CodecName(codec),
                            engine::InMP4(codec) ? "MP4 (.mp4)" : "WebM (.webm or .mkv)",
                            *container == Container::kMP4 ? "MP4" : "WebM"));
}

Result<int64_t> ParseBitrate(std::string_view text) {
  int64_t scale = 1;
  // Either case is taken for thousands but only 'M' for millions; a small 'm' stays in the text
  // and fails as a digit.
  if (text.ends_with('k') || text.ends_with('K')) scale = 1000;
  if (text.ends_with('M')) scale = 1'000'000;
  if (scale > 1) text.remove_suffix(1);
  const size_t point = text.find('.');
  std::optional<int64_t> whole = decimal(text.substr(0, point), 10);
  std::string_view fraction = point == text.npos ? "" : text.substr(point + 1);
  std::optional<int64_t> parts = fraction.empty() ? 0 : decimal(fraction, 6);
  // Digits are needed on both sides of a point, so "2." and ".5M" are refused.
  if (!whole || !parts || (point != text.npos && fraction.empty())) {
    return Error::New("not bits per second (2500000, 2500k or 2.5M)");
  }
  int64_t unit = 1;
  for (size_t i = 0; i < fraction.size(); ++i) unit *= 10;
  // The fraction is scaled before it is divided, to stay in integers. "2.5M" gives 5 * 1000000 /
  // 10 = 500000 on top of 2000000. "1.0005k" leaves 5 * 1000 % 10000 = 5000 and is refused, as it
  // would be 1000.5 bits.
  if (*parts * scale % unit != 0) return Error::New("not a whole number of bits per second");
  const int64_t bits = *whole * scale + *parts * scale / unit;
  // Both limits are allowed values.
  if (bits < 1000 || bits > 1'000'000'000)
    return Error::New("not from 1000 to 1000000000 bits per second");
  return bits;
}

Result<Options> ParseOptions(std::span<char* const> argv) {
  Options options;
  optind = 0;  // a full restart of getopt_long's scan
  opterr = 0;  // the messages are ours
  const int argc = static_cast<int>(argv.size());
  for (int c; (c = getopt_long(argc, argv.data(), kShortOptions, kLongOptions, nullptr)) != -1;) {
    if (c == '?') return unknownOption(argv);
    // On a missing value optopt holds the option, while c is only the ':' marker.
    if (c == ':') return Error::New(Sprintf("option '%s' needs a value", typedName(argv, optopt)));
    // optarg is null for an option without a value, and a string view must not be made from that.
    if (Error err = apply(argv, c, optarg ? optarg : "", options)) return err;
  }
  // getopt_long moves arguments that are not options behind the others as it scans, so what is
  // left from optind on are the inputs, wherever they stood. The scan starts after the program's
  // name, so argv must begin with one.
  options.inputs.assign(argv.begin() + optind, argv.end());
  if (Error err = checkCombinations(options)) return err;
  return options;
}

Environment OptionEnvironment(const Options& options, const Environment& env, bool stderrTerminal) {
  // The function holds references, so options and env must outlive it, and a pointer it returns
  // for an option lasts only as long as that option's text.
  return [&options, &env, stderrTerminal](const char* name) -> const char* {
    if (auto it = options.variables.find(name); it != options.variables.end()) {
      return it->second.c_str();
    }
    const char* value = env(name);
    // An empty variable counts as unset, so the defaults apply to it too.
    const bool set = value != nullptr && *value != '\0';
    const std::string_view variable = name;
    if (variable == kProgressVariable) {
      // -q is errors only: it silences the progress line that --progress asks for, too.
      if (options.quiet) return "0";
      // Without -q, the order is --progress or --no-progress, then the variable, then whether
      // stderr is a terminal.
      if (options.progress) return *options.progress ? "1" : "0";
      if (set) return value;
      return stderrTerminal ? "1" : "0";
    }
    if (set) return value;
    if (variable == kEngineVariable) return "webcodecs";
    if (variable == media::kFrameRateVariable) return "30";
    // The output's name changes only the default: a codec from an option or the environment has
    // already been returned.
    if (variable == kCodecVariable && containerOf(options.output) == Container::kMP4) {
      return "h264";
    }
    // No default applies here, so the caller gets null or the empty text, whichever the
    // environment held.
    return value;
  };
}

}  // namespace tavrel::encoder
