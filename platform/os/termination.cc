/*
 * Turns termination signals into a Signal: one detached thread takes them with sigwait, closes the
 * Signal on the first and ends the process on the second.
 */
#include "platform/os/termination.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/guarded.h"

namespace tavrel::platform::os {

const Signal& WatchTermination(void (*lastResort)()) {
  static Signal* const requested = [lastResort] {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    // The mask is set before the thread starts, since threads inherit it and sigwait needs its
    // signals blocked.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto* signal = new Signal();  // lives as long as the process
    std::thread(Guarded([set, signal, lastResort] {
      auto wait = [&set] {
        for (int received; sigwait(&set, &received) != 0;) {
        }
      };
      wait();
      signal->Close();
      wait();
      if (lastResort != nullptr) lastResort();
      ::_exit(1);
    })).detach();
    return signal;
  }();
  return *requested;
}

}  // namespace tavrel::platform::os
