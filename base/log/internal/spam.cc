/*
 * Collects facts about the running process and logs them at start-up, or prints the version and
 * ends the process. initFunction chooses between the two; for logging it passes the result of
 * processSpamInputs to spam, which formats nothing itself but hands a format and its arguments to
 * one of two callbacks.
 */
#include "base/log/internal/spam.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/build/build.h"
#include "base/log/internal/file_settings.h"
#include "base/log/log.h"
#include "base/log/verbose.h"
#include "platform/os/file.h"
#include "platform/text/strings.h"

namespace tavrel::base::log::internal {

namespace {

template <class... Args>
void call(const Logf& logf, std::string_view format, const Args&... args) {
  // The extra FormatArg(0) keeps the array from having length zero when there are no arguments;
  // the span leaves it out. The array is local, so logf must not keep the span after it returns.
  const platform::FormatArg list[] = {platform::FormatArg(args)..., platform::FormatArg(0)};
  logf(format, std::span<const platform::FormatArg>(list, sizeof...(Args)));
}

}  // namespace

std::string timezoneText(std::string_view abbreviation, std::chrono::seconds utcOffset) {
  const char sign = utcOffset < std::chrono::seconds(0) ? '-' : '+';
  // The sign is taken off before the division so that it appears once: -12600 seconds gives '-'
  // and 210 minutes, hence "-03:30". Seconds short of a whole minute are dropped.
  const int64_t minutes = std::abs(utcOffset.count()) / 60;
  return platform::Sprintf("%s (currently UTC %c%02d:%02d)", abbreviation, sign, minutes / 60,
                           minutes % 60);
}

std::string currentTimezone() {
  tzset();  // the zone as TZ says now
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return timezoneText(local.tm_zone != nullptr ? local.tm_zone : "",
                      std::chrono::seconds(local.tm_gmtoff));
}

std::vector<std::string> commandLineArgs() {
  platform::Result<std::string> cmdline = platform::os::ReadFile("/proc/self/cmdline");
  std::vector<std::string> args;
  if (!cmdline.ok()) return args;
  std::string_view rest = *cmdline;
  while (!rest.empty()) {  // each argument ends with a NUL
    const size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    // A final piece without a NUL is taken whole. The npos case needs its own branch, since npos +
    // 1 wraps to 0 and the loop would never end.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return args;
}

void spam(const Logf& logf, const Logf& verbose, const SpamInputs& in) {
  call(logf, "Process id %d", in.pid);
  if (in.workingDir.ok()) {
    call(logf, "Current working directory %s", *in.workingDir);
  } else {
    call(verbose, "Current working directory unknown: %v", in.workingDir.error());
  }
  call(logf, "Current timezone is %s", in.timezone);
  // The summary is an argument and not the format, so a percent sign in it is printed as it
  // stands. Its inner line breaks stay within this one call.
  call(logf, "%s", std::string(platform::text::TrimSpace(in.summary)));
  call(logf, "Command line arguments:");
  for (size_t i = 0; i < in.args.size(); ++i) call(logf, " argv[%d]: '%s'", i, in.args[i]);
}

SpamInputs processSpamInputs() {
  return {getpid(), machineWorkingDir(), currentTimezone(), build::Summary(""), commandLineArgs()};
}

void initFunction(const InitFlags& flags) {
  // Tested before silentInit, so version takes effect even when both are set.
  if (*flags.version) {
    const std::string text =
        programName(program_invocation_name != nullptr ? program_invocation_name : "") + "\n" +
        build::Summary("") + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::exit(0);
  }
  if (*flags.silentInit) return;
  spam(
      [](std::string_view format, std::span<const platform::FormatArg> args) {
        Infof("%s", platform::Format(format, args));
      },
      [](std::string_view format, std::span<const platform::FormatArg> args) {
        V(1).Infof("%s", platform::Format(format, args));
      },
      processSpamInputs());
}

}  // namespace tavrel::base::log::internal
