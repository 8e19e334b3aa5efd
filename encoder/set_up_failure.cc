/*
 * Turns a failed browser set-up into one line of text for the person running the program.
 * DescribeSetUpFailure picks the wording by the stage that failed and leaves launch failures to
 * launchFailed, which chooses again by launch step. Error text from the lower layers passes
 * through inPeoplesWords before it is quoted, so the program's internal names are replaced. The
 * setting names come from the caller, so each hint names the setting as the caller spells it.
 * Nothing here keeps state.
 */
#include "encoder/set_up_failure.h"

#include <string_view>
#include <utility>

#include "platform/text/format.h"

namespace tavrel::encoder {

using platform::Sprintf;
using Step = browser::LaunchFailure::Step;

namespace {

// The names of the program's own layers in the errors they wrap, and the person's words for them:
// the browser is "the browser". The first entry that matches a piece of the text wins.
constexpr std::pair<std::string_view, std::string_view> kPeoplesWords[] = {
    {"dial VXR WebSocket endpoint: ", ""},
    {"timeout waiting for private Kestor to start", "it took too long to start"},
    {"wait for private Kestor to start: ", ""},
    {"private Kestor exited before announcing itself", "the browser ended before it answered"},
    {"connect VXR to hidden tab", "open a hidden tab"},
    {"vxr: the connection is closing", "the connection to the browser is closing"},
    {"vxr: the session has been detached", "the browser detached the tab"},
    {"vxr: ", "the browser: "},
    {"vxr.", "the browser's "},
    {"private Kestor", "the browser"},
    {"VXR", "the browser"},
    {"Kestor", "browser"},
};

// The text of err in the words of the person running the program.
std::string inPeoplesWords(const platform::Error& err) {
  std::string text = err.Text();
  std::string out;
  // One pass from left to right: replacement words go straight to out and are not matched again.
  // "vxr: timed out" becomes "the browser: timed out". A longer entry must stand before its own
  // prefix in the table, and no entry may have an empty left side, since at would then never
  // advance.
  for (size_t at = 0; at < text.size();) {
    bool replaced = false;
    for (const auto& [internal, words] : kPeoplesWords) {
      if (text.compare(at, internal.size(), internal) == 0) {
        out += words;
        at += internal.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[at++];
  }
  return out;
}

std::string knownNames() {
  std::string names;
  for (const char* name : browser::KnownBrowserNames()) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

std::string launchFailed(const SetUpFailure& failure, const SettingNames& names) {
  const browser::LaunchFailure& launch = failure.launch;
  // Tested before the step, so an overlong directory is reported whichever step failed, and the
  // underlying error is left out. A length of exactly kMaxTempDirLength passes.
  if (launch.tempDir.size() > browser::kMaxTempDirLength) {
    return Sprintf(
        "the browser cannot start in the temporary directory %q: it is %d characters long, and "
        "the browser takes at most %d; set TMPDIR to a shorter one, such as /tmp",
        launch.tempDir, launch.tempDir.size(), browser::kMaxTempDirLength);
  }
  switch (launch.step) {
    case Step::kProfile:
      return Sprintf(
          "cannot make the browser's profile directory in %q (%s); set TMPDIR to a directory "
          "you can write to",
          launch.tempDir, inPeoplesWords(failure.err));
    case Step::kStart:
      if (!failure.browserNamed) {
        return Sprintf(
            "no browser found: none of %s is on PATH, and %s does not exist; install chromium, "
            "or name the browser with %s",
            knownNames(), browser::kFixedBrowserPath, names.browserPath);
      }
      return Sprintf("cannot start the browser that %s names: %s", names.browserPath,
                     inPeoplesWords(failure.err));
    case Step::kAnswer:
      break;
  }
  // Without a description of how the browser ended, the error itself is the explanation; otherwise
  // that description takes its place.
  if (launch.ended.empty()) {
    return Sprintf("the browser %q did not answer: %s", launch.executable,
                   inPeoplesWords(failure.err));
  }
  std::string line =
      Sprintf("the browser %q ended before it answered (%s)", launch.executable, launch.ended);
  if (!launch.lastLine.empty()) {
    line += Sprintf("; the last line it wrote: %q", launch.lastLine);
  }
  return line;
}

}  // namespace

std::string DescribeSetUpFailure(const SetUpFailure& failure, const SettingNames& names) {
  switch (failure.stage) {
    case SetUpFailure::Stage::kLaunch:
      return launchFailed(failure, names);
    case SetUpFailure::Stage::kAttach:
      // Checked first so that a mistyped address, or an empty one, gets a hint about its form
      // instead of a connection error. The comparison is case-sensitive.
      if (!failure.address.starts_with("ws://")) {
        return Sprintf(
            "%q (from %s) is not a browser's debugging address, which starts with ws:// "
            "(ws://host:port/devtools/browser/...)",
            failure.address, names.browserAddress);
      }
      return Sprintf("cannot reach the browser at %s (from %s): %s", failure.address,
                     names.browserAddress, inPeoplesWords(failure.err));
    // Leaves the switch for the general message below.
    case SetUpFailure::Stage::kEngine:
      break;
  }
  return Sprintf("cannot set the recording up in the browser: %s", inPeoplesWords(failure.err));
}

}  // namespace tavrel::encoder
