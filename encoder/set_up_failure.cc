/*
 * Turns a failed set-up into one line that a person can act on. DescribeSetUpFailure picks the
 * wording by stage and hands launch failures to launchFailed, which looks at the step reached and
 * at what the browser left behind. The setting names passed in are quoted, so the advice matches
 * how the person configured the program.
 */
#include "encoder/set_up_failure.h"

#include "platform/text/format.h"

namespace tavrel::encoder {

using platform::Sprintf;
using Step = browser::LaunchFailure::Step;

namespace {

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
  // Checked before the step, because a directory that is too long explains the failure wherever it
  // showed. A length equal to the limit is still accepted.
  if (launch.tempDir.size() > browser::kMaxTempDirLength) {
    return Sprintf(
        "the browser cannot start in the temporary directory %q: it is %d characters long, and "
        "the browser takes at most %d; set TMPDIR to a shorter one, such as /tmp",
        launch.tempDir, launch.tempDir.size(), browser::kMaxTempDirLength);
  }
  switch (launch.step) {
    case Step::kProfile:
      return Sprintf(
          "cannot make the browser's profile directory in %q (%v); set TMPDIR to a directory "
          "you can write to",
          launch.tempDir, failure.err);
    case Step::kStart:
      // Without a named browser the advice is to install or name one, and the error itself is left
      // out.
      if (!failure.browserNamed) {
        return Sprintf(
            "no browser found: none of %s is on PATH, and %s does not exist; install chromium, "
            "or name the browser with %s",
            knownNames(), browser::kFixedBrowserPath, names.browserPath);
      }
      return Sprintf("cannot start the browser that %s names: %v", names.browserPath, failure.err);
    case Step::kAnswer:
      break;
  }
  // An empty ended means that no exit was noted, so the error is all there is to report. Otherwise
  // the way it ended replaces the error.
  if (launch.ended.empty()) {
    return Sprintf("the browser %q did not answer: %v", launch.executable, failure.err);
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
      if (!failure.address.starts_with("ws://")) {
        return Sprintf(
            "%q (from %s) is not a browser's debugging address, which starts with ws:// "
            "(ws://host:port/devtools/browser/...)",
            failure.address, names.browserAddress);
      }
      return Sprintf("cannot reach the browser at %s (from %s): %v", failure.address,
                     names.browserAddress, failure.err);
    case SetUpFailure::Stage::kEngine:
      break;
  }
  return Sprintf("cannot set the recording up in the browser: %v", failure.err);
}

}  // namespace tavrel::encoder
