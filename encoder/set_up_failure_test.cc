#include "encoder/set_up_failure.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::encoder {
namespace {

using Stage = SetUpFailure::Stage;
using Step = browser::LaunchFailure::Step;

TEST(SetUpFailureTest, SaysWhatFailedAndWhatToDo) {
  const platform::Error err = platform::Error::New("the cause");
  // Left at its defaults, this names the environment variables: texts wanted with it say
  // KESTOR_PATH or OVK_BROWSER_WS_URL, where rows with options say --browser or --attach.
  const SettingNames variables;
  const SettingNames options{.browserPath = "--browser", .browserAddress = "--attach"};
  // The 5 characters of "/tmp/" and 60 of 'd' make the 65 that the wanted text reports, over the
  // 41 it allows. That row has an exit status too, yet the text wanted blames the directory and
  // leaves the status out.
  const std::string longDir = "/tmp/" + std::string(60, 'd');
  const struct {
    std::string name;
    SetUpFailure failure;
    // A reference to one of the two locals above, which therefore have to outlive the table.
    const SettingNames& names;
    std::string want;
  } cases[] = {
      {"no browser found",
       {.stage = Stage::kLaunch,
        .err = err,
        .launch = {.step = Step::kStart, .tempDir = "/tmp", .executable = "tavrel-kestor"}},
       variables,
       "no browser found: none of tavrel-kestor, tavrel-kestor-stable, tavrel-kestor-beta, "
       "dorvanel-browser, dorvanel, chromium, chromium-browser is on PATH, and "
       "/usr/bin/tavrel-kestor does not exist; install chromium, or name the browser with "
       "KESTOR_PATH"},
      {"the browser named cannot start",
       {.stage = Stage::kLaunch,
        .err = err,
        .launch = {.step = Step::kStart, .tempDir = "/tmp", .executable = "/x"},
        .browserNamed = true},
       options,
       "cannot start the browser that --browser names: the cause"},
      {"no profile directory",
       {.stage = Stage::kLaunch, .err = err, .launch = {.step = Step::kProfile, .tempDir = "/ro"}},
       variables,
       "cannot make the browser's profile directory in \"/ro\" (the cause); set TMPDIR to a "
       "directory you can write to"},
      {"a temporary directory too long",
       {.stage = Stage::kLaunch,
        .err = err,
        .launch = {.step = Step::kAnswer, .tempDir = longDir, .ended = "exit status 1"}},
       variables,
       "the browser cannot start in the temporary directory \"" + longDir +
           "\": it is 65 characters long, and the browser takes at most 41; set TMPDIR to a "
           "shorter one, such as /tmp"},
      {"the browser ended",
       {.stage = Stage::kLaunch,
        .err = err,
        .launch = {.step = Step::kAnswer,
                   .tempDir = "/tmp",
                   .executable = "/usr/bin/chromium",
                   .ended = "exit status 1",
                   .lastLine = "Missing X server"}},
       variables,
       "the browser \"/usr/bin/chromium\" ended before it answered (exit status 1); the last line "
       "it wrote: \"Missing X server\""},
      {"the browser ended silently",
       {.stage = Stage::kLaunch,
        .err = err,
        .launch = {.step = Step::kAnswer,
                   .tempDir = "/tmp",
                   .executable = "/b",
                   .ended = "signal 9 (SIGKILL)"}},
       variables,
       "the browser \"/b\" ended before it answered (signal 9 (SIGKILL))"},
      {"the browser never answered",
       {.stage = Stage::kLaunch,
        .err = err,
        .launch = {.step = Step::kAnswer, .tempDir = "/tmp", .executable = "/b"}},
       variables,
       "the browser \"/b\" did not answer: the cause"},
      {"not a ws:// address",
       {.stage = Stage::kAttach, .err = err, .address = "http://127.0.0.1:9222"},
       variables,
       "\"http://127.0.0.1:9222\" (from OVK_BROWSER_WS_URL) is not a browser's debugging "
       "address, which starts with ws:// (ws://host:port/devtools/browser/...)"},
      {"an address that does not answer",
       {.stage = Stage::kAttach, .err = err, .address = "ws://127.0.0.1:1/devtools/browser/x"},
       options,
       "cannot reach the browser at ws://127.0.0.1:1/devtools/browser/x (from --attach): the "
       "cause"},
      {"the engine",
       {.stage = Stage::kEngine, .err = err},
       variables,
       "cannot set the recording up in the browser: the cause"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole string is compared, so a change of wording, quotes or punctuation in a message has
    // to be made in the table as well.
    EXPECT_EQ(DescribeSetUpFailure(c.failure, c.names), c.want);
  }
}

// The causes that the browser's layers give are told in the person's words.
TEST(SetUpFailureTest, TheCausesSpeakOfTheBrowser) {
  using platform::Error;
  const SettingNames options{.browserPath = "--browser", .browserAddress = "--attach"};
  const struct {
    std::string name;
    SetUpFailure failure;
    std::string want;
  } cases[] = {
      {"a refused connection",
       {.stage = Stage::kAttach,
        .err = Error::New("dial tcp 127.0.0.1:1: connect: Connection refused")
                   .Wrap("dial VXR WebSocket endpoint"),
        .address = "ws://127.0.0.1:1/x"},
       "cannot reach the browser at ws://127.0.0.1:1/x (from --attach): dial tcp 127.0.0.1:1: "
       "connect: Connection refused"},
      {"no answer in time",
       {.stage = Stage::kLaunch,
        .err = Error::New("timeout waiting for private Kestor to start"),
        .launch = {.step = Step::kAnswer, .tempDir = "/tmp", .executable = "/usr/bin/chromium"}},
       "the browser \"/usr/bin/chromium\" did not answer: it took too long to start"},
      {"a closed pipe",
       {.stage = Stage::kLaunch,
        .err = Error::New("private Kestor closed its debugging pipe before answering; its "
                          "standard error ended with \"\""),
        .launch = {.step = Step::kAnswer, .tempDir = "/tmp", .executable = "/b"}},
       "the browser \"/b\" did not answer: the browser closed its debugging pipe before "
       "answering; its standard error ended with \"\""},
      {"no tab",
       {.stage = Stage::kEngine,
        .err = Error::New("vxr: the connection is closing")
                   .Wrap("vxr.Target: CreateTarget")
                   .Wrap("connect VXR to hidden tab")},
       "cannot set the recording up in the browser: open a hidden tab: the browser's Target: "
       "CreateTarget: the connection to the browser is closing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = DescribeSetUpFailure(c.failure, options);
    EXPECT_EQ(line, c.want);
    for (const char* internal : {"VXR", "vxr", "Kestor"}) {
      EXPECT_EQ(line.find(internal), std::string::npos) << internal;
    }
  }
}

}  // namespace
}  // namespace tavrel::encoder
