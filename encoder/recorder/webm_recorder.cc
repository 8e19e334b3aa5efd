#include "encoder/recorder/webm_recorder.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "encoder/browser/page_error.h"
#include "encoder/browser/page_watch.h"
#include "encoder/frames/png_frames.h"
#include "encoder/recorder/recorder_script.h"
#include "log/log.h"
#include "platform/defer.h"
#include "platform/guarded.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace tavrel::encoder::recorder {

namespace vxr = platform::vxr;
using browser::PageWatch;
using platform::Clock;
using platform::Context;
using platform::Error;
using platform::Queue;
using platform::Result;
using platform::Signal;

namespace {

void appendFrameDataURL(std::string_view frame, std::string& out) {
  bool png =
      frame.size() > frames::kPNGSignature.size() && frame.starts_with(frames::kPNGSignature);
  out.append(png ? "data:image/png;base64," : "data:image/jpeg;base64,");
  platform::base64::AppendEncoded(frame, out);
}

// Hands the payloads of the binding's calls to the decoder until the events end or stop closes.
// The hand-over gives up when stop closes, so that the closing steps never wait for it.
// Every event is a sign of the page's life.
void bindingListener(vxr::BindingCalledStream& events, std::string_view bindingName,
                     const Signal& stop, Queue<std::string>& payloads, PageWatch& watch) {
  while (events.Ready(stop).kind == platform::WaitResult::kReady) {
    Result<vxr::BindingCalledEvent> event = events.Recv();
    if (!event.ok()) break;
    watch.Alive();
    if (event->name != bindingName) continue;
    PageWatch::Hold output(watch);  // a slow output holds the page's data up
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

// Every frame leaves garbage in the page (its data URL, decoded image and recorder pieces, much
// of it held outside the script heap), which the page's own collections leave standing: the page
// would grow by two to three times the size of every data URL sent. A collection after every
// kCollectBytes of data URLs, some 35 ms, keeps it flat for one or two percent of throughput.
constexpr size_t kCollectBytes = 16 << 20;

// A text argument as JSON: the text between double quotes. The texts sent (data URLs and their
// pieces) never need escaping.
std::string textArgument(std::string_view text) {
  std::string arg;
  arg.reserve(text.size() + 2);
  arg.push_back('"');
  arg.append(text);
  arg.push_back('"');
  return arg;
}

// What the page answers to addFrame and stop.
struct PageReport {
  std::vector<int64_t> skipped;  // the numbers of the frames it skipped since its last report
  bool recording = true;         // the recording has begun
  std::string failure;           // why the recording failed, when it has
};

PageReport pageReport(const vxr::CallFunctionOnReply& reply) {
  PageReport report;
  if (const auto& exception = reply.exceptionDetails) {
    report.failure = browser::PageFailureText(*exception);
    return report;
  }
  const nlohmann::json& value = reply.result.value;
  if (!value.is_object()) return report;
  if (auto it = value.find("recording"); it != value.end() && it->is_boolean()) {
    report.recording = it->get<bool>();
  }
  if (auto it = value.find("skipped"); it != value.end() && it->is_array()) {
    for (const nlohmann::json& number : *it) {
      if (number.is_number_integer()) report.skipped.push_back(number.get<int64_t>());
    }
  }
  return report;
}

// Why a frame's delivery ended.
enum class Delivery { kDelivered, kSkipped, kFailed, kCancelled };

// The frame loop and the closing calls of one recording, on the recorder task.
class Recorder {
 public:
  Recorder(const Context& ctx, const vxrclient::Holder& page, std::string_view bindingName,
           const RecorderOptions& options, PageWatch& watch)
      : ctx_(ctx), page_(page), bindingName_(bindingName), options_(options), watch_(watch) {}

  // Hands the frames to the page until they end, the work context is cancelled or the
  // recording fails.
  void Record(Queue<ScreencastFrame>& frames) {
    size_t uncollected = 0;  // data URL bytes sent since the page's garbage was last collected
    for (int64_t number = 1;; ++number) {
      auto next = platform::ReceiveOr(frames, {&ctx_.Done()});
      if (!next.item) return;
      const ScreencastFrame& frame = *next.item;
      if (controller_.empty() && !install(frame)) return;
      Delivery delivery = deliver(frame.data, number);
      if (delivery == Delivery::kFailed || delivery == Delivery::kCancelled) return;
      uncollected += platform::base64::EncodedSize(frame.data.size());
      if (uncollected >= kCollectBytes) {
        uncollected = 0;
        collectGarbage();
      }
    }
  }

  // Stops the page's recorder once it has handled its frames and gives its last message a
  // bounded time; then releases the controller. Nothing is asked of a page that has failed.
  void Stop(const Signal& finalChunk) {
    if (controller_.empty() || !pageAnswers_) return;
    if (!failure_) {
      Result<PageReport> report = callController(Context::Background(), kStopDeclaration, {});
      if (!report.ok()) {
        if (!pageAnswers(report.error())) {
          fail("recording failed", report.error());
          return;
        }
        log::Warnf("%s: failed to call stop(): %v", options_.name, report.error());
      } else if (!report->failure.empty()) {
        fail("recording failed", Error::New(report->failure));
      } else {
        reportSkipped(report->skipped);
      }
      if (!failure_ && (!report.ok() || report->recording) &&
          platform::WaitAny({&finalChunk}, Clock::now() + kFinalChunkTimeout).kind ==
              platform::WaitResult::kDeadline) {
        log::Warnf("%s: timeout waiting for final chunks", options_.name);
      }
    }
    auto [releaseCtx, cancel] = platform::WithTimeout(Context::Background(), kReleaseTimeout);
    (void)page_.Client().Runtime().ReleaseObject(releaseCtx, {controller_});
  }

  const Error& failure() const { return failure_; }

 private:
  // Installs the recorder script for the frame's size. False when that failed.
  bool install(const ScreencastFrame& frame) {
    Result<std::string> id = watch_.Await(ctx_, [&](const Context& ctx) {
      return initRecorderJS(ctx, page_, bindingName_,
                            static_cast<int64_t>(frame.metadata.deviceWidth),
                            static_cast<int64_t>(frame.metadata.deviceHeight),
                            options_.videoBitsPerSecond, options_.mimeType, options_.background);
    });
    if (!id.ok()) {
      if (ctx_.Err()) return false;
      if (id.error().Is(watch_.Silent())) pageAnswers_ = false;
      fail("failed to init JS recorder", id.error());
      return false;
    }
    controller_ = std::move(id).value();
    return true;
  }

  // Hands one frame to the page, in pieces when it is large.
  Delivery deliver(std::string_view data, int64_t number) {
    std::string url = frameDataURL(data);
    std::string_view rest = url;
    size_t cut = 0;
    Error err;
    if (url.size() >= options_.cutFrom) {
      std::vector<std::string_view> pieces = cutDataURL(rest);
      for (std::string_view piece : pieces) rest.remove_prefix(piece.size());
      cut = pieces.size();
      err = watch_.Await(ctx_, [&](const Context& ctx) { return sendPieces(ctx, pieces); });
    }
    Result<PageReport> report =
        err ? Result<PageReport>(err)
            : callController(
                  ctx_, kAddFrameDeclaration,
                  {{textArgument(rest)}, {std::to_string(number)}, {std::to_string(cut)}});
    if (report.ok() && report->failure.empty()) {
      reportSkipped(report->skipped);
      return Delivery::kDelivered;
    }
    if (ctx_.Err()) {
      // The call was given up unanswered: the stop is asked of the page only if it answers.
      (void)pageAnswers({});
      return Delivery::kCancelled;
    }
    if (report.ok()) {
      fail("recording failed", Error::New(report->failure));
      return Delivery::kFailed;
    }
    if (!pageAnswers(report.error())) {
      fail("recording failed", report.error());
      return Delivery::kFailed;
    }
    log::Warnf("%s: frame %d (%d bytes) could not be delivered, skipped: %v", options_.name, number,
               data.size(), report.error());
    return Delivery::kSkipped;
  }

  // Cuts the data URL into pieces of at most options_.pieceSize characters, leaving the rest
  // (at most that long) out. Every piece ends on a four-character boundary of the base64 text,
  // so that the page decodes each one on its own as it arrives; the first holds the prefix.
  std::vector<std::string_view> cutDataURL(std::string_view url) const {
    const size_t prefix = url.find(',') + 1;
    std::vector<std::string_view> pieces;
    for (size_t at = 0; url.size() - at > options_.pieceSize;) {
      // Pieces shorter than the prefix and one base64 group grow to hold them.
      size_t end = std::max(at + options_.pieceSize, std::max(at, prefix) + 4);
      end = std::min(end - (end - prefix) % 4, url.size());
      pieces.push_back(url.substr(at, end - at));
      at = end;
    }
    return pieces;
  }

  // Sends the pieces of a data URL, numbered, with options_.piecesInFlight calls under way at a
  // time. Returns the first failure.
  Error sendPieces(const Context& ctx, const std::vector<std::string_view>& pieces) {
    const size_t inFlight = std::max<size_t>(options_.piecesInFlight, 1);
    std::mutex mu;
    Error first;  // guarded by mu
    auto send = [&](size_t from) {
      for (size_t i = from; i < pieces.size(); i += inFlight) {
        Error err = page_.Client()
                        .Runtime()
                        .CallFunctionOn(
                            ctx, {.functionDeclaration = std::string(kAddPieceDeclaration),
                                  .objectId = controller_,
                                  .arguments = {{textArgument(pieces[i])}, {std::to_string(i)}}})
                        .error();
        std::lock_guard lock(mu);
        if (err && !first) first = err;
        if (first) return;
      }
    };
    {
      std::vector<std::jthread> senders;
      for (size_t t = 1; t < std::min(inFlight, pieces.size()); ++t) {
        senders.emplace_back(platform::Guarded(send), t);
      }
      send(0);
    }
    return first;
  }

  // Calls the controller's method declared by declaration, awaiting its promise, and reads the
  // page's report.
  Result<PageReport> callController(const Context& parent, std::string_view declaration,
                                    std::vector<vxr::CallArgument> arguments) {
    Result<vxr::CallFunctionOnReply> reply = watch_.Await(parent, [&](const Context& ctx) {
      return page_.Client().Runtime().CallFunctionOn(
          ctx, {.functionDeclaration = std::string(declaration),
                .objectId = controller_,
                .arguments = std::move(arguments),
                .returnByValue = true,
                .awaitPromise = true});
    });
    if (!reply.ok()) return reply.error();
    return pageReport(*reply);
  }

  // Whether the page still answers a call after a call failed with err; remembered, so that
  // nothing more is asked of a page that does not.
  bool pageAnswers(const Error& err) {
    if (err.Is(watch_.Silent())) pageAnswers_ = false;
    if (pageAnswers_) {
      pageAnswers_ = !watch_.Await(Context::Background(), [&](const Context& ctx) {
        auto [probeCtx, cancel] = platform::WithTimeout(ctx, kReleaseTimeout);
        return page_.Client().Runtime().Evaluate(probeCtx, {.expression = "0"}).error();
      });
    }
    return pageAnswers_;
  }

  void collectGarbage() {
    Error err = watch_.Await(ctx_, [&](const Context& ctx) {
      return page_.Client().HeapProfiler().CollectGarbage(ctx);
    });
    if (err && !ctx_.Err())
      log::Warnf("%s: failed to collect the page's garbage: %v", options_.name, err);
  }

  void reportSkipped(const std::vector<int64_t>& numbers) {
    if (!options_.skipped) return;
    for (int64_t number : numbers)
      options_.skipped->Skipped(number, engine::SkipReason::kUndecodable);
  }

  // Fails the recording with its one error line, the first failure's: what failed, then why.
  void fail(std::string_view what, const Error& err) {
    if (failure_) return;
    failure_ = err;
    log::ErrorfSkip(1, "%s: %s: %v", options_.name, what, err);
  }

  const Context& ctx_;
  const vxrclient::Holder& page_;
  std::string_view bindingName_;
  const RecorderOptions& options_;
  PageWatch& watch_;
  std::string controller_;  // empty until the script is installed
  bool pageAnswers_ = true;
  Error failure_;
};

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

Error runWebMRecorder(const Context& ctx, const vxrclient::Holder& browser,
                      const std::string& targetId, vxrclient::Holder page,
                      std::string_view bindingName, vxr::BindingCalledStream events,
                      Queue<ScreencastFrame>& recorderQueue, Queue<std::string>& chunkQueue,
                      const RecorderOptions& options) {
  Signal stop;
  Queue<std::string> payloads(1);
  Signal finalChunk;
  PageWatch watch(options.inactivityLimit);
  // The closing steps: run whenever the task ends.
  std::jthread listener, decoder;
  platform::Defer closing([&] {
    stop.Close();
    listener = {};  // joins: the two tasks have ended once both are reset
    decoder = {};
    browser::CloseHiddenTab(browser, targetId, page);
  });
  listener = std::jthread(
      platform::Guarded([&] { bindingListener(events, bindingName, stop, payloads, watch); }));
  decoder = std::jthread(
      platform::Guarded([&] { chunkDecoder(payloads, stop, chunkQueue, finalChunk); }));

  Recorder recorder(ctx, page, bindingName, options, watch);
  recorder.Record(recorderQueue);
  recorder.Stop(finalChunk);
  return recorder.failure();
}

Result<RecorderTab> openRecorderTab(const Context& ctx, const vxrclient::Holder& browser,
                                    std::string_view browserAddress, std::string_view url) {
  Result<browser::HiddenTab> tab = browser::OpenHiddenTab(ctx, browser, browserAddress, url);
  if (!tab.ok()) return tab.error();
  auto fail = [&](const Error& err, std::string_view message) {
    (void)tab->page.Close();
    closeTab(ctx, browser, tab->targetId);
    return err.Wrap(message);
  };
  vxr::RuntimeDomain runtime = tab->page.Client().Runtime();
  if (Error err = runtime.AddBinding(ctx, {std::string(kWebMBindingName)})) {
    return fail(err, "add runtime binding");
  }
  // The page's data must reach the program until the closing steps have ended, also after the
  // work context is cancelled: the stream ends when the recorder task stops reading it or the
  // page session closes.
  Result<vxr::BindingCalledStream> events = runtime.BindingCalled(Context::Background());
  if (!events.ok()) return fail(events.error(), "subscribe to BindingCalled");
  return RecorderTab{tab->targetId, std::move(tab->page), std::move(events).value()};
}

Result<WebMRecording> EncodeWebM(const Context& ctx, const vxrclient::Holder& browser,
                                 std::string_view browserAddress,
                                 Queue<ScreencastFrame>& recorderQueue,
                                 const RecorderOptions& options) {
  Result<RecorderTab> tab = openRecorderTab(ctx, browser, browserAddress);
  if (!tab.ok()) return tab.error();
  WebMRecording recording;
  recording.task_ =
      std::jthread(platform::Guarded([ctx, &browser, tab = std::move(tab).value(), &recorderQueue,
                                      options, &state = *recording.state_]() mutable {
        state.err =
            runWebMRecorder(ctx, browser, tab.targetId, std::move(tab.page), kWebMBindingName,
                            std::move(tab.events), recorderQueue, state.chunks, options);
      }));
  return recording;
}

}  // namespace tavrel::encoder::recorder
