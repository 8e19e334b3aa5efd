#include <signal.h>
#include <unistd.h>

#include "base/securityhook/securityhook.h"
#include "base/tavrel/tavrel.h"
#include "encoder/driver.h"
#include "encoder/recorder_script.h"
#include "log/log.h"
#include "platform/os/termination.h"

int main() {
  // The base libraries' start-up, each package after the ones it uses.
  tavrel::base::securityhook::Start();
  tavrel::base::tavrel::Start();
  // A reader that goes away must show up as a failed write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  const tavrel::platform::Signal& terminate = tavrel::platform::os::WatchTermination();
  tavrel::log::Init();
  if (tavrel::platform::Error err = tavrel::encoder::prepareRecorderScript()) {
    tavrel::log::Errorf("prepare recorder script: %v", err);
    return 1;
  }
  return tavrel::encoder::runEncoder(STDIN_FILENO, STDOUT_FILENO, terminate);
}
