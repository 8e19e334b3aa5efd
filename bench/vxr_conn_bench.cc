// The protocol client's own cost: a small call's round trip through the reading task, and the
// assembly of a multi-megabyte frame request, over a connection that answers at once.
#include <benchmark/benchmark.h>

#include <charconv>
#include <memory>
#include <string>

#include "platform/sync/chan.h"
#include "platform/vxr/client.h"
#include "platform/vxr/conn.h"

namespace tavrel::platform::vxr {
namespace {

// Answers every request with an empty result as soon as it is written.
class AnsweringConn : public MessageConn {
 public:
  Error Write(std::string_view message) override {
    constexpr std::string_view kIdPrefix = R"({"id":)";
    uint64_t id = 0;
    std::from_chars(message.data() + kIdPrefix.size(), message.data() + message.size(), id);
    replies_.Send(R"({"id":)" + std::to_string(id) + R"(,"result":{}})");
    return Error();
  }
  Result<std::string> Read() override {
    auto r = ReceiveOr(replies_, {&closed_});
    if (r.kind != decltype(r)::kItem) return Error::New("closed");
    return std::move(*r.item);
  }
  void Close() override { closed_.Close(); }

 private:
  Queue<std::string> replies_{kUnbounded};
  Signal closed_;
};

void BM_SmallCallRoundTrip(benchmark::State& state) {
  Conn conn(std::make_unique<AnsweringConn>());
  RuntimeDomain runtime = Client(conn).Runtime();
  for (auto _ : state) {
    Error err = runtime.ReleaseObject(Context::Background(), {"object-1"});
    if (err) state.SkipWithError(err.Text().c_str());
  }
}
BENCHMARK(BM_SmallCallRoundTrip)->UseRealTime();

// An addFrame call whose argument is a data URL of state.range(0) bytes.
void BM_FrameRequest(benchmark::State& state) {
  Conn conn(std::make_unique<AnsweringConn>());
  RuntimeDomain runtime = Client(conn).Runtime();
  CallFunctionOnArgs args{
      .functionDeclaration = "function(dataURL) { this.addFrame(dataURL); }",
      .objectId = "controller",
      .arguments = {{"\"data:image/png;base64," + std::string(state.range(0), 'Q') + "\""}}};
  for (auto _ : state) {
    Result<CallFunctionOnReply> reply = runtime.CallFunctionOn(Context::Background(), args);
    if (!reply.ok()) state.SkipWithError(reply.error().Text().c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FrameRequest)->Arg(1 << 20)->Arg(8 << 20)->Arg(64 << 20)->UseRealTime();

}  // namespace
}  // namespace tavrel::platform::vxr

BENCHMARK_MAIN();
