#include "base/log/internal/abort.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace tavrel::base::log::internal {
namespace {

TEST(AbortProcessDeathTest, EndsTheProcessWithSigabrt) {
  EXPECT_EXIT(static_cast<void>(abortProcess()), ::testing::KilledBySignal(SIGABRT), "");
}

TEST(AbortProcessDeathTest, OnlyTheCallingThreadIsSignalledAndASurvivorGetsAnError) {
  // The calling thread blocks SIGABRT; a signal to the whole process would go to the main
  // thread, which does not, and end the process.
  EXPECT_EXIT(
      {
        std::thread([] {
          sigset_t abrt;
          sigemptyset(&abrt);
          sigaddset(&abrt, SIGABRT);
          pthread_sigmask(SIG_BLOCK, &abrt, nullptr);
          std::fprintf(stderr, "%s\n", abortProcess().Text().c_str());
        }).join();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "log: killed current thread with SIGABRT, but still running");
}

}  // namespace
}  // namespace tavrel::base::log::internal
