/*
 * Runs argument lists through ParseOptions and checks the options, the exact error texts, and how
 * the options layer over an environment. The cases sit in tables: parse builds an argv from
 * strings, and a loop compares each result with what its row expects. Later tests wrap a map of
 * variables as an Environment, pass it with the parsed options to OptionEnvironment and look names
 * up in the result; the last one feeds that layered environment to ReadSettings. These
 * environments refer back to their maps and options, so both are kept in locals that outlive the
 * lookups.
 */
#include "encoder/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tavrel::encoder {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Variables = std::map<std::string, std::string, std::less<>>;

// Parses the arguments after the program's name.
platform::Result<Options> parse(std::vector<std::string> args) {
  // ParseOptions skips argv[0], so without a name in that place the first argument under test
  // would be lost. The insertion also has to come before the pointers are taken, since it moves
  // the strings.
  args.insert(args.begin(), "ovk_encoder");
  std::vector<char*> argv;
  // The pointers lead into this function's own copy of args, which gives getopt_long the writable
  // char* it wants. They end with the call; Options keeps its values as strings of its own.
  for (std::string& a : args) argv.push_back(a.data());
  return ParseOptions(argv);
}

// Bitrates come out rewritten as plain bits per second, so "2.5M" gives 2.5 * 1000000 = "2500000",
// while frame rates such as "24000/1001" keep the text they were given.
TEST(OptionsTest, EveryOptionInItsShortAndLongForm) {
  const struct {
    std::vector<std::string> args;
    // The whole map that parsing must leave, not just the entries of interest.
    Variables variables;
  } cases[] = {
      {{"-r", "29.97"}, {{"OVK_FRAME_RATE", "29.97"}}},
      {{"--frame-rate=24000/1001"}, {{"OVK_FRAME_RATE", "24000/1001"}}},
      {{"-b", "2.5M"}, {{"OVK_BITRATE", "2500000"}}},
      {{"--bitrate", "800k"}, {{"OVK_BITRATE", "800000"}}},
      {{"-b", "1000M"}, {{"OVK_BITRATE", "1000000000"}}},
      {{"--engine", "recorder"}, {{"OVK_ENGINE", "recorder"}}},
      {{"-j3"}, {{"OVK_PARALLEL", "3"}}},
      {{"--parallel", "2", "--engine=webcodecs"},
       {{"OVK_PARALLEL", "2"}, {"OVK_ENGINE", "webcodecs"}}},
      {{"--browser", "/opt/kestor"}, {{"KESTOR_PATH", "/opt/kestor"}}},
      {{"--attach", "ws://127.0.0.1:9222/devtools/browser/x"},
       {{"OVK_BROWSER_WS_URL", "ws://127.0.0.1:9222/devtools/browser/x"}}},
      {{"--attach", "ws://[::1]:9222/devtools/browser/x"},
       {{"OVK_BROWSER_WS_URL", "ws://[::1]:9222/devtools/browser/x"}}},
      {{"--attach=ws://localhost/x"}, {{"OVK_BROWSER_WS_URL", "ws://localhost/x"}}},
      {{"--frames", "300:150"}, {{"OVK_FRAMES", "300:150"}}},
      {{"--frames=0:1"}, {{"OVK_FRAMES", "0:1"}}},
      {{"-r", "25", "-r", "30"}, {{"OVK_FRAME_RATE", "30"}}},  // the last one counts
      {{"-c", "av1"}, {{"OVK_CODEC", "av1"}}},
      {{"--codec=h264"}, {{"OVK_CODEC", "h264"}}},
      {{"--codec", "vp8"}, {{"OVK_CODEC", "vp8"}}},
      {{"--alpha"}, {{"OVK_ALPHA", "1"}}},
      {{"--background", "white"}, {{"OVK_BACKGROUND", "white"}}},
      {{"--background=#336699"}, {{"OVK_BACKGROUND", "#336699"}}},
  };
  for (const auto& c : cases) {
    // Names the failing case by its first argument, so a row here needs at least one.
    SCOPED_TRACE(c.args[0]);
    platform::Result<Options> options = parse(c.args);
    // A failed ASSERT leaves the test at once, which keeps the lines below from reading options
    // out of a failed Result.
    ASSERT_TRUE(options.ok()) << options.error().Text();
    // Comparing whole maps also catches an option that sets a variable besides its own.
    EXPECT_EQ(options->variables, c.variables);
    EXPECT_EQ(options->action, Options::Action::kEncode);
  }
}

// "-yqv" bundles three flags into one argument, a lone "-" is an input, and "--" ends the options:
// after it "-b.png" is a file name, not -b with the value ".png".
TEST(OptionsTest, FlagsOutputAndInputsInAnyOrder) {
  platform::Result<Options> options = parse(
      {"a.png", "-yqv", "--output", "out.webm", "frames/", "-", "--no-progress", "--", "-b.png"});
  ASSERT_TRUE(options.ok()) << options.error().Text();
  // The inputs keep their command-line order although options stand between them.
  EXPECT_THAT(options->inputs, ElementsAre("a.png", "frames/", "-", "-b.png"));
  EXPECT_EQ(options->output, "out.webm");
  EXPECT_TRUE(options->overwrite);
  EXPECT_TRUE(options->quiet);
  EXPECT_TRUE(options->verbose);
  // An optional without a value does not equal false, so this also tells --no-progress from no
  // progress option at all.
  EXPECT_EQ(options->progress, false);
  // The progress choice stays in its own field here; it becomes OVK_PROGRESS only when
  // OptionEnvironment is asked.
  EXPECT_THAT(options->variables, IsEmpty());

  // With just the program's name in argv, parsing succeeds and leaves the defaults; no inputs then
  // means standard input.
  platform::Result<Options> none = parse({});
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(none->inputs, IsEmpty());
  EXPECT_EQ(none->output, "");
  EXPECT_EQ(none->progress, std::nullopt);
  EXPECT_EQ(parse({"--progress"})->progress, true);
  EXPECT_EQ(parse({"-h"})->action, Options::Action::kHelp);
  EXPECT_EQ(parse({"--help"})->action, Options::Action::kHelp);
  EXPECT_EQ(parse({"--version"})->action, Options::Action::kVersion);
  EXPECT_EQ(parse({"--count-frames", "in/"})->action, Options::Action::kCountFrames);
}

// The option is named as it was typed, without an attached value: "--fps=30" reports '--fps', and
// the bundle "-yx" reports only '-x'. The last rows are options that are valid alone but clash
// together; --alpha is tried both before and after the codec, so the clash must be found in either
// order.
TEST(OptionsTest, UsageErrorsNameTheOptionAndTheValue) {
  const struct {
    std::vector<std::string> args;
    // The full message, compared exactly: a change of wording in the parser has to be made here
    // too.
    std::string error;
  } cases[] = {
      {{"--fps", "30"}, "unknown option '--fps'"},
      {{"--fps=30"}, "unknown option '--fps'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-yx"}, "unknown option '-x'"},
      {{"-o"}, "option '-o' needs a value"},
      {{"--output"}, "option '--output' needs a value"},
      {{"--engine"}, "option '--engine' needs a value"},
      {{"--overwrite=yes"}, "option '--overwrite' takes no value"},
      {{"-r", "fast"}, "-r \"fast\": not a number, a decimal or a fraction"},
      {{"--frame-rate=0"}, "--frame-rate \"0\": not a positive rate"},
      {{"-r", "5000"}, "-r \"5000\": above 1000 frames per second"},
      {{"-b", "1e6"}, "-b \"1e6\": not bits per second (2500000, 2500k or 2.5M)"},
      {{"-b", "2.0005k"}, "-b \"2.0005k\": not a whole number of bits per second"},
      {{"-b", "999"}, "-b \"999\": not from 1000 to 1000000000 bits per second"},
      {{"--engine", "ffmpeg"}, "--engine \"ffmpeg\": not an engine (recorder or webcodecs)"},
      {{"-j", "0"}, "-j \"0\": not a whole number from 1 to 16"},
      {{"-c", "hevc"}, "-c \"hevc\": not a codec (vp9, vp8, av1 or h264)"},
      {{"--codec=VP9"}, "--codec \"VP9\": not a codec (vp9, vp8, av1 or h264)"},
      {{"--parallel=many"}, "--parallel \"many\": not a whole number from 1 to 16"},
      {{"--background", "#12345"},
       "--background \"#12345\": not a colour (a name such as white, or #RRGGBB)"},
      {{"--alpha=yes"}, "option '--alpha' takes no value"},
      {{"--attach", "http://127.0.0.1:9222"},
       "--attach \"http://127.0.0.1:9222\": not a browser's debugging address "
       "(ws://host:port/devtools/browser/...)"},
      {{"--attach", "ws://127.0.0.1:99999/x"},
       "--attach \"ws://127.0.0.1:99999/x\": the port is not a number from 1 to 65535"},
      {{"--attach=ws://127.0.0.1:0/x"},
       "--attach \"ws://127.0.0.1:0/x\": the port is not a number from 1 to 65535"},
      {{"--attach", "ws:///devtools/browser/x"},
       "--attach \"ws:///devtools/browser/x\": no host (ws://host:port/devtools/browser/...)"},
      {{"--attach", "ws://:9222/x"},
       "--attach \"ws://:9222/x\": no host (ws://host:port/devtools/browser/...)"},
      {{"--attach", "ws:/"},
       "--attach \"ws:/\": not a browser's debugging address "
       "(ws://host:port/devtools/browser/...)"},
      {{"--attach", "ws://h:92x2/x"},
       "--attach \"ws://h:92x2/x\": not a browser's debugging address "
       "(ws://host:port/devtools/browser/...)"},
      {{"--browser="}, "--browser \"\": not a file name"},
      {{"--frames", "10"},
       "--frames \"10\": not FIRST:COUNT (a first frame from 0 and a number of frames from 1, up "
       "to 1000000000000)"},
      {{"--frames=5:0"},
       "--frames \"5:0\": not FIRST:COUNT (a first frame from 0 and a number of frames from 1, up "
       "to 1000000000000)"},
      {{"-o", ""}, "-o \"\": not a file name"},
      {{"-j", "2", "--engine", "recorder"},
       "-j is for the webcodecs engine, not --engine recorder"},
      {{"--alpha", "-c", "av1"}, "--alpha is for vp9 and vp8: av1 video has no alpha channel here"},
      {{"-c", "h264", "--alpha"},
       "--alpha is for vp9 and vp8: h264 video has no alpha channel here"},
      {{"--alpha", "-o", "out.mp4"},
       "--alpha is for WebM with vp9 or vp8: MP4 video has no alpha channel here"},
      {{"--alpha", "--background", "white"},
       "--alpha and --background: a background leaves no alpha to keep"},
  };
  for (const auto& c : cases) {
    // The expected message identifies the row, since first arguments such as --attach are shared
    // by many.
    SCOPED_TRACE(c.error);
    platform::Result<Options> options = parse(c.args);
    ASSERT_FALSE(options.ok());
    EXPECT_EQ(options.error().Text(), c.error);
  }
}

// Both ends of the range are accepted: 1000, and 1000M = 1000000000. The suffix is applied before
// the check for a whole number, so "1.5k" is 1500 bits and passes.
TEST(OptionsTest, Bitrates) {
  const struct {
    std::string text;
    int64_t bits;
  } cases[] = {{"1000", 1000},    {"2500000", 2500000}, {"2500k", 2500000}, {"2500K", 2500000},
               {"2.5M", 2500000}, {"0.75M", 750000},    {"1.5k", 1500},     {"1000M", 1000000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    platform::Result<int64_t> bits = ParseBitrate(c.text);
    ASSERT_TRUE(bits.ok()) << bits.error().Text();
    EXPECT_EQ(*bits, c.bits);
  }
  // Thousands may be "k" or "K", but millions only "M", so "2m" fails. A decimal point needs
  // digits on both sides, signs, spaces and trailing letters are refused, and 1001M = 1001000000
  // is just over the limit. Only the failure is checked here, not its text.
  for (const char* bad :
       {"", "k", "2.5", "2.M", ".5M", "-1k", "+1k", "2m", "2G", "1001M", "2.5MB", " 2k"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseBitrate(bad).ok());
  }
}

// An environment of vars.
Environment environment(const Variables& vars) {
  // Answers like getenv: nullptr for a name that is not in the map. The lambda holds vars by
  // reference and returns pointers into its strings, so the map must outlive the Environment and
  // stay unchanged while a value is in use.
  return [&vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// The tables hold std::string, which cannot stand for a null pointer, so an unset variable is
// shown as "(unset)". One that is set but empty still reads as "".
const char* valueOf(const Environment& env, const char* name) {
  const char* value = env(name);
  return value ? value : "(unset)";
}

// The rows follow the order of precedence: option, then variable, then default, with quiet above
// them all for OVK_PROGRESS. "dir.webm/A.MP4" must give h264, as only the end of the name counts,
// in either case of letters; an explicit -c still wins over that default.
TEST(OptionsTest, AnOptionOverridesItsVariableAndThisFormHasDefaultsForPeople) {
  // OVK_BITRATE holds no valid rate on purpose: the one row that looks it up in this map also
  // gives -b 3M, and must see "3000000" instead.
  const Variables setByUser = {{"OVK_FRAME_RATE", "25"},
                               {"OVK_ENGINE", "recorder"},
                               {"OVK_BITRATE", "not read"},
                               {"KESTOR_PATH", "/usr/bin/chromium"}};
  const Variables unset;
  // These are set to empty values, unlike unset, and must still fall through to the defaults.
  const Variables empty = {{"OVK_FRAME_RATE", ""}, {"OVK_ENGINE", ""}, {"OVK_PROGRESS", ""}};
  const Variables progressOn = {{"OVK_PROGRESS", "1"}};
  const struct {
    std::string name;
    std::vector<std::string> args;
    // A reference, so the maps are declared before the table and shared between its rows.
    const Variables& vars;
    bool terminal;
    // Only the names listed here are looked up; other variables may have any value.
    Variables want;
  } cases[] = {
      {"defaults",
       {},
       unset,
       false,
       {{"OVK_FRAME_RATE", "30"},
        {"OVK_ENGINE", "webcodecs"},
        {"OVK_PROGRESS", "0"},
        {"OVK_BITRATE", "(unset)"},
        {"KESTOR_PATH", "(unset)"}}},
      {"empty variables count as unset",
       {},
       empty,
       true,
       {{"OVK_FRAME_RATE", "30"}, {"OVK_ENGINE", "webcodecs"}, {"OVK_PROGRESS", "1"}}},
      {"variables",
       {},
       setByUser,
       false,
       {{"OVK_FRAME_RATE", "25"},
        {"OVK_ENGINE", "recorder"},
        {"KESTOR_PATH", "/usr/bin/chromium"}}},
      {"options over variables",
       {"-r", "60", "--engine", "webcodecs", "-b", "3M", "--browser", "/opt/b"},
       setByUser,
       false,
       {{"OVK_FRAME_RATE", "60"},
        {"OVK_ENGINE", "webcodecs"},
        {"OVK_BITRATE", "3000000"},
        {"KESTOR_PATH", "/opt/b"}}},
      {"quiet turns progress off", {"-q"}, unset, true, {{"OVK_PROGRESS", "0"}}},
      {"webm output", {"-o", "a.webm"}, unset, false, {{"OVK_CODEC", "(unset)"}}},
      {"mp4 output", {"-o", "dir.webm/A.MP4"}, unset, false, {{"OVK_CODEC", "h264"}}},
      {"mp4 output and a codec",
       {"-o", "a.mp4", "-c", "vp8"},
       unset,
       false,
       {{"OVK_CODEC", "vp8"}}},
      {"quiet over a later --progress", {"-q", "--progress"}, unset, true,
       {{"OVK_PROGRESS", "0"}}},
      {"quiet over an earlier --progress", {"--progress", "-q"}, unset, true,
       {{"OVK_PROGRESS", "0"}}},
      {"quiet over OVK_PROGRESS=1", {"--quiet"}, progressOn, true, {{"OVK_PROGRESS", "0"}}},
      {"OVK_PROGRESS=1 without quiet", {}, progressOn, false, {{"OVK_PROGRESS", "1"}}},
      {"--progress off a terminal", {"--progress"}, unset, false, {{"OVK_PROGRESS", "1"}}},
      {"--no-progress on a terminal", {"--no-progress"}, unset, true, {{"OVK_PROGRESS", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Result<Options> options = parse(c.args);
    ASSERT_TRUE(options.ok()) << options.error().Text();
    // Needs a name of its own: env refers to it, and a temporary would be gone before the lookups
    // below.
    const Environment variables = environment(c.vars);
    const Environment env = OptionEnvironment(*options, variables, c.terminal);
    for (const auto& [name, value] : c.want) {
      SCOPED_TRACE(name);
      // Compares the characters; EXPECT_EQ on two const char* would compare the pointers.
      EXPECT_STREQ(valueOf(env, name.c_str()), value.c_str());
    }
  }
}

// Names without a known extension take any codec, and so does "a.mp4/out", where ".mp4" belongs to
// the directory. The extension is matched in any case of letters, but the message repeats the name
// as given ("a.MP4").
TEST(OptionsTest, TheOutputsExtensionNamesTheContainer) {
  using engine::Codec;
  const struct {
    std::string output;
    Codec codec;
    std::string error;  // empty: none
  } cases[] = {
      {"a.webm", Codec::kVP9, ""},
      {"a.mkv", Codec::kAV1, ""},
      {"a.WebM", Codec::kVP8, ""},
      {"a.mp4", Codec::kH264, ""},
      {"", Codec::kH264, ""},
      {"a.video", Codec::kH264, ""},
      {"a.mp4/out", Codec::kVP9, ""},
      {"a.mp4", Codec::kVP9, "a.mp4: vp9 video goes into WebM (.webm or .mkv), not MP4"},
      {"a.MP4", Codec::kAV1, "a.MP4: av1 video goes into WebM (.webm or .mkv), not MP4"},
      {"a.webm", Codec::kH264, "a.webm: h264 video goes into MP4 (.mp4), not WebM"},
      {"a.mkv", Codec::kH264, "a.mkv: h264 video goes into MP4 (.mp4), not WebM"},
  };
  for (const auto& c : cases) {
    // The output alone would not identify a row, as "a.mp4" and "a.mkv" each appear with two
    // codecs.
    SCOPED_TRACE(c.output + " " + std::string(engine::CodecName(c.codec)));
    platform::Error err = CheckContainer(c.output, c.codec);
    // An Error tests true when it holds a failure; mapping success to "" lets one comparison serve
    // both kinds of row.
    EXPECT_EQ(err ? err.Text() : "", c.error);
  }
}

TEST(OptionsTest, TheSettingsReadThroughTheOptions) {
  platform::Result<Options> options = parse({"-r", "24", "-j", "2", "--attach", "ws://h:1/x"});
  ASSERT_TRUE(options.ok());
  // ReadSettings would refuse this rate, so its success shows that -r 24 hides the variable
  // completely.
  const Variables vars = {{"OVK_FRAME_RATE", "bad, but overridden"}};
  const Environment variables = environment(vars);
  platform::Result<Settings> settings =
      ReadSettings(OptionEnvironment(*options, variables, false));
  ASSERT_TRUE(settings.ok()) << settings.error().Text();
  // Neither an option nor a variable names the engine, so this value comes from the default of
  // OptionEnvironment.
  EXPECT_EQ(settings->engine, Engine::kWebCodecs);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(settings->encoding.rate, (media::FrameRate{24, 1}));
  EXPECT_EQ(settings->encoding.encoders, 2);
  EXPECT_EQ(settings->browserAddress, "ws://h:1/x");
  // Progress is off because the call above passes false for stderrTerminal and nothing else asks
  // for it.
  EXPECT_FALSE(settings->progress);
}

}  // namespace
}  // namespace tavrel::encoder
