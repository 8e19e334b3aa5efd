#include "encoder/webm_recorder.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "encoder/frames/png_frames.h"
#include "encoder/page_address.h"
#include "encoder/recorder_script.h"
#include "log/log.h"
#include "platform/defer.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace tavrel::encoder {

namespace vxr = platform::vxr;
using platform::Clock;
using platform::Context;
using platform::Error;
using platform::Queue;
using platform::Result;
using platform::Signal;

namespace {

void appendFrameDataURL(std::string_view frame, std::string& out) {
  bool png = frame.size() > kPNGSignature.size() && frame.starts_with(kPNGSignature);
  out.append(png ? "data:image/png;base64," : "data:image/jpeg;base64,");
  platform::base64::AppendEncoded(frame, out);
}

// The frame's data URL as a JSON string: its characters never need escaping.
std::string frameArgument(std::string_view frame) {
  std::string arg;
  arg.reserve(32 + platform::base64::EncodedSize(frame.size()));
  arg.push_back('"');
  appendFrameDataURL(frame, arg);
  arg.push_back('"');
  return arg;
}

// Hands the payloads of the binding's calls to the decoder until the events end or stop closes.
// The hand-over gives up when stop closes, so that the closing steps never wait for it.
void bindingListener(vxr::BindingCalledStream& events, std::string_view bindingName,
                     const Signal& stop, Queue<std::string>& payloads) {
  while (events.Ready(stop).kind == platform::WaitResult::kReady) {
    Result<vxr::BindingCalledEvent> event = events.Recv();
    if (!event.ok()) break;
    if (event->name != bindingName) continue;
    if (platform::SendOr(payloads, event->payload, {&stop}).kind != platform::SendResult::kSent) {
      break;
    }
  }
  payloads.Close();
}

// Turns payloads into WebM pieces on chunks until the message marked done, a malformed payload,
// the end of the payloads or stop.
void chunkDecoder(Queue<std::string>& payloads, const Signal& stop, Queue<std::string>& chunks,
                  Signal& finalChunk) {
  for (;;) {
    auto payload = platform::ReceiveOr(payloads, {&stop});
    if (!payload.item) break;
    Result<webmMessage> message = decodeWebMMessage(*payload.item);
    if (!message.ok()) break;
    if (!message->data.empty()) {
      Result<std::string> bytes = platform::base64::Decode(message->data);
      if (!bytes.ok()) break;
      if (platform::SendOr(chunks, *bytes, {&stop}).kind != platform::SendResult::kSent) break;
    }
    if (message->done) break;
  }
  finalChunk.Close();
  chunks.Close();
}

Error sendFrame(const Context& ctx, const vxrclient::Holder& page, const std::string& controller,
                std::string_view frame) {
  Result<vxr::CallFunctionOnReply> reply = page.Client().Runtime().CallFunctionOn(
      ctx, {.functionDeclaration = std::string(kAddFrameDeclaration),
            .objectId = controller,
            .arguments = {{frameArgument(frame)}},
            .awaitPromise = true});
  if (!reply.ok()) return reply.error();
  if (const auto& exception = reply->exceptionDetails) {
    return Error::New(platform::Sprintf("addFrame exception: %s", exception->text));
  }
  return Error();
}

// Every frame leaves garbage in the page (its data URL, decoded image and recorder pieces, much
// of it held outside the script heap), which the page's own collections leave standing: the page
// would grow by two to three times the size of every data URL sent. A collection after every
// kCollectBytes of data URLs, some 35 ms, keeps it flat for one or two percent of throughput.
constexpr size_t kCollectBytes = 16 << 20;

// Counts the data URL bytes sent and collects the page's garbage when kCollectBytes are due.
void collectGarbageWhenDue(const Context& ctx, const vxrclient::Holder& page, size_t sent,
                           size_t& uncollected) {
  uncollected += sent;
  if (uncollected < kCollectBytes) return;
  uncollected = 0;
  if (Error err = page.Client().HeapProfiler().CollectGarbage(ctx)) {
    log::Warnf("webm recorder: failed to collect the page's garbage: %v", err);
  }
}

// Stops the page's recorder, gives its last message a bounded time, and releases the controller.
void stopRecorder(const vxrclient::Holder& page, const std::string& controller,
                  const Signal& finalChunk) {
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), kStopTimeout);
  Result<vxr::CallFunctionOnReply> stopped = page.Client().Runtime().CallFunctionOn(
      ctx, {.functionDeclaration = std::string(kStopDeclaration), .objectId = controller});
  if (!stopped.ok()) log::Warnf("webm recorder: failed to call stop(): %v", stopped.error());
  if (platform::WaitAny({&finalChunk}, Clock::now() + kFinalChunkTimeout).kind ==
      platform::WaitResult::kDeadline) {
    log::Warnf("webm recorder: timeout waiting for final chunks");
  }
  (void)page.Client().Runtime().ReleaseObject(Context::Background(), {controller});
}

void closeTab(const Context& ctx, const vxrclient::Holder& browser, const std::string& targetId) {
  (void)browser.Client().Target().CloseTarget(ctx, {targetId});
}

}  // namespace

Result<webmMessage> decodeWebMMessage(std::string_view payload) {
  nlohmann::json json = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return Error::New("webm message: not JSON");
  webmMessage message;
  if (json.is_null()) return message;
  if (!json.is_object()) return Error::New("webm message: not an object");
  for (const auto& [key, value] : json.items()) {
    if (value.is_null()) continue;
    if (platform::text::EqualFold(key, "data")) {
      if (!value.is_string()) return Error::New("webm message: data is not a string");
      message.data = value.get<std::string>();
    } else if (platform::text::EqualFold(key, "done")) {
      if (!value.is_boolean()) return Error::New("webm message: done is not a boolean");
      message.done = value.get<bool>();
    }
  }
  return message;
}

std::string frameDataURL(std::string_view frame) {
  std::string url;
  appendFrameDataURL(frame, url);
  return url;
}

void runWebMRecorder(const Context& ctx, const vxrclient::Holder& browser,
                     const std::string& targetId, vxrclient::Holder page,
                     std::string_view bindingName, vxr::BindingCalledStream events,
                     Queue<ScreencastFrame>& recorderQueue, Queue<std::string>& chunkQueue,
                     int64_t videoBitsPerSecond) {
  Signal stop;
  Queue<std::string> payloads(1);
  Signal finalChunk;
  // The closing steps: run whenever the task ends.
  std::jthread listener, decoder;
  platform::Defer closing([&] {
    stop.Close();
    listener = {};  // joins: the two tasks have ended once both are reset
    decoder = {};
    auto [closeCtx, cancel] = platform::WithTimeout(Context::Background(), kCloseTabTimeout);
    closeTab(closeCtx, browser, targetId);
    (void)page.Close();
  });
  listener = std::jthread([&] { bindingListener(events, bindingName, stop, payloads); });
  decoder = std::jthread([&] { chunkDecoder(payloads, stop, chunkQueue, finalChunk); });

  std::string controller;
  size_t uncollected = 0;  // data URL bytes sent since the page's garbage was last collected
  for (bool first = true;; first = false) {
    auto next = platform::ReceiveOr(recorderQueue, {&ctx.Done()});
    if (!next.item) break;
    const ScreencastFrame& frame = *next.item;
    if (first) {
      Result<std::string> id =
          initRecorderJS(ctx, page, bindingName, static_cast<int64_t>(frame.metadata.deviceWidth),
                         static_cast<int64_t>(frame.metadata.deviceHeight), videoBitsPerSecond);
      if (!id.ok()) {
        log::Errorf("webm recorder: failed to init JS recorder: %v", id.error());
        break;
      }
      controller = std::move(id).value();
    }
    if (Error err = sendFrame(ctx, page, controller, frame.data)) {
      log::Warnf("webm recorder: failed to send frame: %v", err);
      break;
    }
    collectGarbageWhenDue(ctx, page, platform::base64::EncodedSize(frame.data.size()), uncollected);
  }
  if (!controller.empty()) stopRecorder(page, controller, finalChunk);
}

Result<RecorderTab> openRecorderTab(const Context& ctx, const vxrclient::Holder& browser,
                                    std::string_view browserAddress, std::string_view url) {
  Result<vxr::CreateTargetReply> target = browser.CreateHiddenTarget(ctx, url);
  if (!target.ok()) return target.error().Wrap("create hidden tab");
  const std::string& targetId = target->targetId;
  if (Error err = browser.Client().Target().ActivateTarget(ctx, {targetId})) {
    log::Warnf("webm encoder: failed to activate target: %v", err);
  }

  Result<vxrclient::Holder> page = NewHolderForPage(ctx, browserAddress, targetId);
  if (!page.ok()) {
    closeTab(ctx, browser, targetId);
    return page.error().Wrap("connect VXR to hidden tab");
  }
  auto fail = [&](const Error& err, std::string_view message) {
    (void)page->Close();
    closeTab(ctx, browser, targetId);
    return err.Wrap(message);
  };
  vxr::RuntimeDomain runtime = page->Client().Runtime();
  if (Error err = runtime.Enable(ctx)) return fail(err, "enable Runtime on hidden tab");
  if (Error err = runtime.AddBinding(ctx, {std::string(kWebMBindingName)})) {
    return fail(err, "add runtime binding");
  }
  Result<vxr::BindingCalledStream> events = runtime.BindingCalled(ctx);
  if (!events.ok()) return fail(events.error(), "subscribe to BindingCalled");
  return RecorderTab{targetId, std::move(page).value(), std::move(events).value()};
}

Result<WebMRecording> EncodeWebM(const Context& ctx, const vxrclient::Holder& browser,
                                 std::string_view browserAddress,
                                 Queue<ScreencastFrame>& recorderQueue,
                                 int64_t videoBitsPerSecond) {
  Result<RecorderTab> tab = openRecorderTab(ctx, browser, browserAddress);
  if (!tab.ok()) return tab.error();
  WebMRecording recording;
  recording.task_ = std::jthread([ctx, &browser, tab = std::move(tab).value(), &recorderQueue,
                                  &chunks = *recording.chunks_, videoBitsPerSecond]() mutable {
    runWebMRecorder(ctx, browser, tab.targetId, std::move(tab.page), kWebMBindingName,
                    std::move(tab.events), recorderQueue, chunks, videoBitsPerSecond);
  });
  return recording;
}

}  // namespace tavrel::encoder
