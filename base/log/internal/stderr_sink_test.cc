/*
 * Drives the sink with settings held in a local struct and a console over a captured descriptor,
 * then compares the bytes written with the count and error that Emit returns. The cases cover the
 * time before and after initialisation, the live process settings, a descriptor that cannot take
 * the whole line at once, and one that cannot be written. Enabled and Emit are tested separately,
 * as Emit does not ask Enabled first.
 */
#include "base/log/internal/stderr_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/log/internal/settings.h"
#include "tests/support/capture.h"

namespace tavrel::base::log::internal {
namespace {

using logsink::kError;
using logsink::kFatal;
using logsink::kInfo;
using logsink::kWarning;
using logsink::Severity;

struct Settings {
  bool initialized = false, toStderr = false, alsoToStderr = false;
  Severity threshold = kError;

  // The callables capture this, so the struct must outlive each sink made from it. In return, a
  // field changed later is seen by a sink that already exists.
  StderrSettings view() {
    return {[this] { return initialized; }, [this] { return toStderr; },
            [this] { return alsoToStderr; }, [this] { return threshold; }};
  }
};

logsink::Meta at(Severity sev) {
  logsink::Meta meta;
  meta.Severity = sev;
  return meta;
}

TEST(StderrSinkTest, BeforeInitEveryLineGoesOutBehindThePrefixCountedWithIt) {
  Settings settings;
  logsink::Emitted got;
  const std::string out = testsupport::CaptureWrites([&](int fd) {
    platform::os::Console console(fd, false);
    StderrSink sink(settings.view(), &console);
    EXPECT_TRUE(sink.Enabled(at(kInfo)));
    got = sink.Emit(at(kInfo), "I0317 09:26:53.250000       1 x.cc:1] hi\n");
  });
  EXPECT_EQ(out, "ERROR: logging before tavrel.Init: I0317 09:26:53.250000       1 x.cc:1] hi\n");
  EXPECT_EQ(StderrSink::kPrefix.size(), 35u);
  // The count is the prefix's 35 bytes plus the bytes of the line.
  EXPECT_EQ(got.n, int64_t(out.size()));
  EXPECT_FALSE(got.err);
}

TEST(StderrSinkTest, AfterInitTheThresholdDecidesAndNoPrefixIsWritten) {
  Settings settings;
  settings.initialized = true;
  // Both switch rows set the threshold to FATAL, so INFO can get through only because of the
  // switch.
  const struct {
    std::string name;
    bool toStderr, alsoToStderr;
    Severity threshold;
    bool info, warning, error, fatal;
  } cases[] = {{"default threshold", false, false, kError, false, false, true, true},
               {"threshold INFO", false, false, kInfo, true, true, true, true},
               {"threshold FATAL", false, false, kFatal, false, false, false, true},
               {"logtostderr", true, false, kFatal, true, true, true, true},
               {"alsologtostderr", false, true, kFatal, true, true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.toStderr = c.toStderr;
    settings.alsoToStderr = c.alsoToStderr;
    settings.threshold = c.threshold;
    // No console is needed here, since Enabled only reads the settings.
    StderrSink sink(settings.view());
    EXPECT_EQ(sink.Enabled(at(kInfo)), c.info);
    EXPECT_EQ(sink.Enabled(at(kWarning)), c.warning);
    EXPECT_EQ(sink.Enabled(at(kError)), c.error);
    EXPECT_EQ(sink.Enabled(at(kFatal)), c.fatal);
  }
  const std::string out = testsupport::CaptureWrites([&](int fd) {
    platform::os::Console console(fd, false);
    StderrSink sink(settings.view(), &console);
    // Six characters and the newline, with nothing added for a prefix.
    EXPECT_EQ(sink.Emit(at(kError), "E line\n").n, 7);
  });
  EXPECT_EQ(out, "E line\n");
}

TEST(StderrSinkTest, ProcessSettingsAreTheSettingsValues) {
  const StderrSettings s = processStderrSettings([] { return true; });
  EXPECT_TRUE(s.initialized());
  EXPECT_EQ(s.logToStderr(), switchOn(logtostderr));
  EXPECT_EQ(s.alsoLogToStderr(), switchOn(alsologtostderr));
  const Severity old = stderrThreshold().get();
  stderrThreshold().set(kWarning);
  // s was made before the threshold changed, so this shows that it reads the live value and not a
  // copy.
  EXPECT_EQ(s.threshold(), kWarning);
  stderrThreshold().set(old);
}

TEST(StderrSinkTest, AFullNonBlockingStandardErrorIsWaitedFor) {
  Settings settings;
  settings.initialized = true;
  const std::string line = std::string(1 << 20, 'x') + "\n";  // far more than a pipe holds
  logsink::Emitted got;
  const std::string out = testsupport::CaptureWrites([&](int fd) {
    // With O_NONBLOCK a write to a full pipe fails with EAGAIN instead of blocking. The console
    // has to wait and carry on until all 1048577 bytes are out.
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    platform::os::Console console(fd, false);
    got = StderrSink(settings.view(), &console).Emit(at(kError), line);
  });
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.n, int64_t(line.size()));
  EXPECT_EQ(out.size(), line.size());
}

TEST(StderrSinkTest, AFailingStandardErrorReportsTheLinesError) {
  Settings settings;
  // /dev/null would accept a write, but a descriptor opened read-only makes it fail with EBADF.
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  platform::os::Console console(fd, false);
  // INFO is below the ERROR threshold, yet the write is still tried, because filtering is left to
  // Enabled.
  logsink::Emitted got = StderrSink(settings.view(), &console).Emit(at(kInfo), "x\n");
  close(fd);
  EXPECT_EQ(got.n, 0);
  EXPECT_EQ(got.err.Text(), "write: Bad file descriptor");
}

}  // namespace
}  // namespace tavrel::base::log::internal
