// Large string arguments into the real browser through the WebSocket client, as the encoder
// sends frames: Runtime.callFunctionOn with one string argument of each size, over a connection
// that compresses as the client does by default ("ours": messages up to the threshold), one that
// compresses every message ("compressed") and one without compression ("plain"); and the round
// trip of a small call (Runtime.evaluate of 1). Starts its own Chromium.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/text/format.h"
#include "platform/websocket/websocket.h"
#include "tests/support/browser_process.h"
#include "tests/support/die.h"
#include "tests/support/media.h"
#include "tests/support/paired_timing.h"
#include "tests/support/raw_call.h"

namespace tavrel {
namespace {

namespace websocket = platform::websocket;
using testsupport::RawCall;

struct Mode {
  const char* name;
  bool compression;
  size_t threshold;
};

constexpr Mode kModes[] = {
    {"ours", true, websocket::kCompressionThreshold},
    {"plain", false, 0},
    {"compressed", true, std::numeric_limits<size_t>::max()},
};

constexpr size_t kSizes[] = {256,      1 << 10,  2 << 10,   4 << 10, 8 << 10, 16 << 10,
                             32 << 10, 64 << 10, 256 << 10, 1 << 20, 4 << 20};

// One page connection with an object to call functions on.
struct Session {
  std::unique_ptr<platform::MessageConn> conn;
  std::string object_id;
  uint64_t last_id = 0;
};

Session openSession(const std::string& page_url, const Mode& mode) {
  websocket::Options options;
  options.write_buffer_size = 103809024;
  options.compression = mode.compression;
  options.compression_threshold = mode.threshold;
  auto conn = websocket::Dial(platform::Context::Background(), page_url, options);
  if (!conn.ok()) testsupport::Die("dial page", conn.error());
  Session session{.conn = std::move(conn).value(), .object_id = {}};
  auto object =
      RawCall(*session.conn, ++session.last_id, "Runtime.evaluate", R"js({"expression":"({})"})js");
  if (!object.ok()) testsupport::Die("evaluate object", object.error());
  session.object_id = (*object)["result"].value("objectId", std::string());
  return session;
}

// One call with a string argument of size bytes; false, with the error reported, on failure.
bool callWithString(benchmark::State& state, Session& session, const std::string& params,
                    size_t size) {
  auto reply = RawCall(*session.conn, ++session.last_id, "Runtime.callFunctionOn", params);
  if (reply.ok() && (*reply)["result"]["value"] == size) return true;
  state.SkipWithError(reply.ok() ? reply->dump().c_str() : reply.error().Text().c_str());
  return false;
}

std::string callParams(const Session& session, const std::string& payload) {
  return platform::Sprintf(
      R"({"functionDeclaration":"function(s){return s.length}","objectId":"%s",)"
      R"("arguments":[{"value":"%s"}]})",
      session.object_id, payload);
}

void callFunctionOn(benchmark::State& state, Session& session, size_t size) {
  const std::string params = callParams(session, testsupport::Base64Noise(size));
  for (auto _ : state) {
    if (!callWithString(state, session, params, size)) break;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The same calls over ours and plain in turns, so that both see the same state of the browser;
// reports both throughputs and their ratio.
void pairedCalls(benchmark::State& state, Session& ours, Session& plain, size_t size) {
  const std::string payload = testsupport::Base64Noise(size);
  Session* sessions[] = {&ours, &plain};
  const std::string params[] = {callParams(ours, payload), callParams(plain, payload)};
  testsupport::PairedTimes time = testsupport::TimePaired(
      state, [&](size_t k) { return callWithString(state, *sessions[k], params[k], size); });
  testsupport::ReportPaired(state, size, time, "ours", "plain");
}

void evaluateOne(benchmark::State& state, Session& session) {
  for (auto _ : state) {
    auto reply =
        RawCall(*session.conn, ++session.last_id, "Runtime.evaluate", R"({"expression":"1"})");
    if (!reply.ok()) {
      state.SkipWithError(reply.error().Text().c_str());
      break;
    }
  }
}

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) {
  using namespace tavrel;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto browser = testsupport::BrowserProcess::Start();
  if (!browser.ok()) testsupport::Die("start the browser", browser.error());
  auto top = websocket::Dial(platform::Context::Background(), (*browser)->BrowserURL(), {});
  if (!top.ok()) testsupport::Die("dial browser", top.error());
  auto target = RawCall(**top, 1, "Target.createTarget", R"({"url":"about:blank"})");
  if (!target.ok()) testsupport::Die("create target", target.error());
  const std::string page_url =
      (*browser)->URL("/devtools/page/" + target->value("targetId", std::string()));

  std::vector<Session> sessions;
  for (const Mode& mode : kModes) sessions.push_back(openSession(page_url, mode));
  for (size_t size : kSizes) {
    for (size_t i = 0; i < std::size(kModes); ++i) {
      const std::string name = platform::Sprintf("CallFunctionOn/%s/%d", kModes[i].name, size);
      benchmark::RegisterBenchmark(name.c_str(), callFunctionOn, std::ref(sessions[i]), size)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  for (size_t i = 0; i < std::size(kModes); ++i) {
    const std::string name = platform::Sprintf("EvaluateOne/%s", kModes[i].name);
    benchmark::RegisterBenchmark(name.c_str(), evaluateOne, std::ref(sessions[i]))
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("PairedCallFunctionOn/ours_and_plain/4194304", pairedCalls,
                               std::ref(sessions[0]), std::ref(sessions[1]), 4 << 20)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(5);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
