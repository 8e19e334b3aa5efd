#include "encoder/usage.h"

#include <string_view>

#include "base/build/build.h"
#include "platform/os/console.h"

namespace tavrel::encoder {

std::string usageText() {
  return R"(usage: ovk_encoder < frames > out.webm

Reads PNG images written back to back on standard input, has a headless Chromium record them
on a canvas as VP9 video, and writes the WebM to standard output as it is made. Warnings and
errors go to standard error.

environment:
  OVK_BROWSER_WS_URL  debugging address (ws://...) of a running browser to use; unset or
                      empty: start a private headless browser
  OVK_FRAME_RATE      frames per second of the output (30, 29.97, 24000/1001): frame i at
                      i / rate seconds, with the duration and, in a regular file, cues for
                      seeking; unset or empty: the recorder's own times, no duration
  OVK_ENGINE          webcodecs: encode with the browser's VideoEncoder on a private local
                      origin, several segments at once; unset, empty or recorder: the
                      page's media recorder
  OVK_PARALLEL        encoders of the webcodecs engine (1-64; default half the cores, at most 4)
  OVK_BITRATE         target bits per second of either engine (default: the recorder's own
                      choice; for webcodecs 0.35 bits per pixel of every frame)
  OVK_PROGRESS        1: a progress line on standard error (frames read and recorded, frames
                      per second, bytes written, time)
  KESTOR_PATH         the browser executable to start; otherwise the first of tavrel-kestor,
                      tavrel-kestor-stable, tavrel-kestor-beta, dorvanel-browser, dorvanel,
                      chromium, chromium-browser on PATH
  PATH                where the browser executable is looked for
  TMPDIR              where the private browser's profile directory is made (default /tmp)
  TOLVARI_VMODULE     verbose log lines per source directory: encoder=1 shows why set-up
                      failed and every skipped frame; recorder, webcodecs, browser: the
                      engines' and the browser layer's own

exit status:
  0  normal end, also when the input held no image
  1  the browser, its debugging connection or the recording could not be set up, a setting
     is invalid, the output could not be written or the recorded stream could not be read,
     or the encoder was asked to stop (SIGINT, SIGTERM, SIGHUP)
)";
}

// The version is the git description stamped into the build values.
std::string versionLine() {
  const std::string& label = base::build::Stamped().buildLabel;
  return "ovk_encoder " + (label.empty() ? std::string("unknown") : label) + "\n";
}

std::optional<int> answerArguments(std::span<char* const> argv, int outFd) {
  if (argv.size() < 2) return std::nullopt;
  const std::string_view first = argv[1];
  std::string answer;
  if (first == "--help") {
    answer = usageText();
  } else if (first == "--version") {
    answer = versionLine();
  } else {
    return std::nullopt;
  }
  return platform::os::WriteAll(outFd, answer) ? 1 : 0;
}

}  // namespace tavrel::encoder
