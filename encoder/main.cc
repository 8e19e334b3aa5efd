#include <malloc.h>
#include <signal.h>

#include "base/build/build.h"
#include "base/flag/flag.h"
#include "base/log/start_up.h"
#include "base/securityhook/securityhook.h"
#include "base/stackdump/stackdump.h"
#include "base/tavrel/tavrel.h"
#include "encoder/program.h"
#include "encoder/recorder/recorder_script.h"
#include "log/log.h"
#include "platform/os/standard_streams.h"
#include "platform/os/termination.h"
#include "platform/os/watchdog.h"
#include "platform/guarded.h"

namespace {

// Every package's start-up once, on this thread, each after the ones it uses. The logging
// library's start-up ends the process on a bad setting from the environment and registers the
// exit flush, which then runs at every exit but the immediate one after a second termination
// request. Registered init functions are never run: this program does not initialise the
// process, so no log file is written.
void startPackages() {
  tavrel::base::flag::StartUp();
  tavrel::base::build::Init();
  tavrel::base::securityhook::Start();
  tavrel::base::tavrel::Start();
  tavrel::base::stackdump::StartUp();
  tavrel::base::log::StartUp();
  tavrel::log::Init();
}

// Frames are decoded and converted in buffers of megabytes, allocated and freed many times a
// second on several threads. By default glibc maps each such block afresh or trims its heaps after
// it, and every page faults in again (at 1920x1080 a fifth of the program's CPU time, much of it
// the other cores' TLB flushes): blocks up to 32 MiB come from the heaps instead, which keep up to
// 256 MiB free.
void keepFrameBuffers() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

int run(int argc, char** argv) {
  keepFrameBuffers();
  // Before anything takes a descriptor number.
  tavrel::platform::os::OpenClosedStandardDescriptors();
  // A reader that goes away must show up as a failed write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts (the log library starts its flush thread), so that every thread
  // leaves the termination signals to the watcher. A second termination request ends the
  // process at once, after the watchdogs have killed the browser and removed its directories.
  const tavrel::platform::Signal& terminate =
      tavrel::platform::os::WatchTermination(&tavrel::platform::os::FinishWatchdogs);
  startPackages();
  if (tavrel::platform::Error err = tavrel::encoder::recorder::prepareRecorderScript()) {
    tavrel::log::Errorf("prepare recorder script: %v", err);
    return 1;
  }
  return tavrel::encoder::RunProgram({argv, argv + argc}, terminate);
}

}  // namespace

// An exception that nothing else handles unwinds this thread, then ends the process through the
// unrecoverable-failure report, with the stack of its throw.
int main(int argc, char** argv) { return tavrel::platform::CallGuarded(run, argc, argv); }
