#include "encoder/driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "platform/sync/chan.h"
#include "tests/support/fake_browser.h"
#include "tests/support/log_capture.h"

namespace tavrel::encoder {
namespace {

using Kind = engine::Outcome::Kind;

// An engine that takes every frame, writes one byte for each, and ends as kind says; when it
// has failed it writes its own line first.
template <Kind kind>
engine::Outcome fakeEngine(const engine::Job& job) {
  while (auto frame = job.frames.Receive()) {
    job.counters.framesRead.fetch_add(1);
    if (platform::Error err = job.output.Append("f")) return engine::Outcome::Failed(err);
  }
  platform::Error err = platform::Error::New("the fake failed");
  if (kind == Kind::kFailedReported) log::Errorf("fake engine: %v", err);
  return {kind, kind == Kind::kDone ? platform::Error() : err};
}

struct DriverRun {
  int status = -1;
  std::string output;
  std::vector<std::string> lines;
};

// Runs the driver with engine on input, against a browser that answers nothing.
DriverRun runWith(engine::Engine engine, const std::string& input) {
  testsupport::FakeBrowser browser;
  Settings settings;
  settings.browserAddress = browser.BrowserURL();
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  DriverRun run;
  testsupport::LogCapture log;
  platform::Signal terminate;
  run.status = runEngine(engine, settings, in[0], out[1], terminate);
  ::close(in[0]);
  ::close(out[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, n);
  ::close(out[0]);
  run.lines = log.Messages();
  return run;
}

// Two images as the splitter cuts them: anything from one signature to the next.
const std::string kTwoImages = "\x89PNG\r\n\x1a\nfirst\x89PNG\r\n\x1a\nsecond";

TEST(DriverTest, EveryOutcomeIsReportedOnceWhateverTheEngine) {
  const struct {
    const char* name;
    engine::Engine engine;
    const char* vmodule;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"done", fakeEngine<Kind::kDone>, "", 0, {}},
      {"set-up failure, silent", fakeEngine<Kind::kSetUpFailed>, "", 1, {}},
      {"set-up failure at encoder=1",
       fakeEngine<Kind::kSetUpFailed>,
       "encoder=1",
       1,
       {"E encoder set-up failed: the fake failed"}},
      {"failure already reported",
       fakeEngine<Kind::kFailedReported>,
       "",
       1,
       {"E fake engine: the fake failed"}},
      {"failure to report", fakeEngine<Kind::kFailed>, "", 1, {"E the fake failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::SetVmodule(c.vmodule);
    DriverRun run = runWith(c.engine, kTwoImages);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, "ff");
    EXPECT_EQ(run.lines, c.lines);
  }
  log::SetVmodule("");
}

}  // namespace
}  // namespace tavrel::encoder
