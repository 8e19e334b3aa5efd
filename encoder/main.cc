#include <signal.h>
#include <unistd.h>

#include <optional>

#include "base/securityhook/securityhook.h"
#include "base/tavrel/tavrel.h"
#include "encoder/driver.h"
#include "encoder/recorder_script.h"
#include "encoder/usage.h"
#include "log/log.h"
#include "platform/os/standard_streams.h"
#include "platform/os/termination.h"
#include "platform/os/watchdog.h"

int main(int argc, char** argv) {
  // The base libraries' start-up, each package after the ones it uses; none takes a descriptor.
  tavrel::base::securityhook::Start();
  tavrel::base::tavrel::Start();
  if (std::optional<int> status =
          tavrel::encoder::answerArguments({argv, argv + argc}, STDOUT_FILENO)) {
    return *status;
  }
  // Before anything takes a descriptor number.
  tavrel::platform::os::OpenClosedStandardDescriptors();
  // A reader that goes away must show up as a failed write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // A second termination request ends the process at once, after the watchdogs have killed the
  // browser and removed its directories.
  const tavrel::platform::Signal& terminate =
      tavrel::platform::os::WatchTermination(&tavrel::platform::os::FinishWatchdogs);
  tavrel::log::Init();
  if (tavrel::platform::Error err = tavrel::encoder::prepareRecorderScript()) {
    tavrel::log::Errorf("prepare recorder script: %v", err);
    return 1;
  }
  return tavrel::encoder::runEncoder(STDIN_FILENO, STDOUT_FILENO, terminate);
}
