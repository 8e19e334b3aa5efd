// Frames into the real browser over its two debugging transports, side by side: the same data
// URLs as Runtime.callFunctionOn arguments into one hidden tab, over the pipe (a session attached
// over the browser's one connection, as the launched browser is driven) and over the tab's own
// WebSocket (as in attach mode: compression offered, large messages sent plain). The calls
// alternate between the two, so that both see the same state of the browser and the tab. Starts
// its own Chromium, with both transports.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "encoder/browser/page_address.h"
#include "language_server/browser/browserabstractions/vxr_client/holder.h"
#include "platform/text/format.h"
#include "tests/support/browser_process.h"
#include "tests/support/die.h"
#include "tests/support/media.h"
#include "tests/support/paired_timing.h"

namespace tavrel {
namespace {

using platform::Context;
using vxrclient::Holder;

constexpr std::string_view kURLHead = "data:image/png;base64,";

// A tab's session with an object to call functions on.
struct Page {
  Holder holder;
  std::string object_id;
};

Page withObject(platform::Result<Holder> holder, const char* what) {
  if (!holder.ok()) testsupport::Die(what, holder.error());
  auto object = holder->Client().Runtime().Evaluate(Context::Background(), {.expression = "({})"});
  if (!object.ok()) testsupport::Die("evaluate an object", object.error());
  return {std::move(holder).value(), object->result.objectId.value_or("")};
}

// Hands url (a JSON string argument) to the page; false, with the error reported, on failure.
bool sendURL(benchmark::State& state, const Page& page, const std::string& argument,
             size_t url_size) {
  auto reply = page.holder.Client().Runtime().CallFunctionOn(
      Context::Background(), {.functionDeclaration = "function(u) { return u.length; }",
                              .objectId = page.object_id,
                              .arguments = {{argument}},
                              .returnByValue = true});
  if (reply.ok() && reply->result.value == url_size) return true;
  state.SkipWithError(reply.ok() ? "the page saw another length" : reply.error().Text().c_str());
  return false;
}

// Data URLs of url_size bytes over the pipe and the WebSocket in turns; reports both throughputs
// and the ratio pipe/WebSocket.
void pairedURLs(benchmark::State& state, const Page& pipe, const Page& ws, size_t url_size) {
  const std::string argument =
      platform::Sprintf("\"%s%s\"", kURLHead, testsupport::Base64Noise(url_size - kURLHead.size()));
  const Page* pages[] = {&pipe, &ws};
  testsupport::PairedTimes time = testsupport::TimePaired(
      state, [&](size_t k) { return sendURL(state, *pages[k], argument, url_size); });
  testsupport::ReportPaired(state, url_size, time, "pipe", "ws");
}

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) {
  using namespace tavrel;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto browser = testsupport::BrowserProcess::StartWithPipe();
  if (!browser.ok()) testsupport::Die("start the browser", browser.error());
  const Context& bg = Context::Background();
  Holder top = vxrclient::NewHolderOn((*browser)->TakePipe());
  auto tab = top.CreateHiddenTarget(bg, "about:blank");
  if (!tab.ok()) testsupport::Die("create the tab", tab.error());
  const Page pipe = withObject(top.AttachToTarget(bg, tab->targetId), "attach over the pipe");
  const Page ws =
      withObject(encoder::browser::NewHolderForPage(bg, (*browser)->BrowserURL(), tab->targetId),
                 "connect to the tab's WebSocket");
  for (size_t size : {100'000, 4'500'000}) {
    const std::string name = platform::Sprintf("PairedDataURLs/pipe_and_ws/%d", size);
    benchmark::RegisterBenchmark(name.c_str(), pairedURLs, std::cref(pipe), std::cref(ws), size)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(3);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
