/*
 * Runs the WebM recorder against a fake browser and checks four things: the calls it makes, the
 * chunks it yields, the lines it logs and the error it ends with. RecorderBrowser plays both the
 * browser and the hidden tab's page. A test arranges its answers first, then feeds frames through
 * a queue, usually with record(), which closes the queue and drains the chunks. Recorded data
 * reaches the recorder as binding events that the fake sends after answering stop(), so a test
 * changes the output by changing stopEvents. The last tests check the message decoder and the data
 * URL builder on their own.
 */
#include "encoder/recorder/webm_recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "encoder/recorder/recorder_script.h"
#include "log/log.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "tests/support/fake_browser.h"
#include "tests/support/log_capture.h"

namespace tavrel::encoder::recorder {
namespace {

using platform::Context;
using platform::Queue;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::FakeBrowser;
using testsupport::Peer;

// 28 bytes: the 8-byte signature, a 4-byte length, "IHDR", two 4-byte numbers and "rest". The log
// lines expected further down quote this size, so a change here must be followed there.
constexpr char kPNGBytes[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x02\0\0\0\x01rest";
// The length is given explicitly because the bytes contain zeros, at which a plain C string would
// end. The subtraction leaves out the literal's own terminator.
constexpr std::string_view kPNG(kPNGBytes, sizeof(kPNGBytes) - 1);

// The page's binding call carrying payload, as the browser reports it.
std::string bindingEvent(std::string_view payload, std::string_view name = "sendWebMChunk") {
  // The payload goes in as a JSON string, not as nested JSON, so a test can pass text that is not
  // valid JSON and the event around it still parses.
  nlohmann::json params = {{"name", name}, {"payload", payload}, {"executionContextId", 1}};
  return FakeBrowser::Event("Runtime.bindingCalled", params.dump());
}

// Builds one well-formed recorder message. The data is base64 because chunks are arbitrary bytes
// and JSON strings are not.
std::string chunkPayload(std::string_view bytes, bool done) {
  return nlohmann::json{{"data", platform::base64::Encode(bytes)}, {"done", done}}.dump();
}

// A browser whose page answers like the recorder script: the controller comes from
// Runtime.evaluate, and stop() makes the page send stopEvents. Any method (or
// "addFrame" / "stop" for the controller's calls) can be made to fail.
class RecorderBrowser {
 public:
  RecorderBrowser()
      : server_({.handler = [this](const std::string& call, Peer& peer) { Handle(call, peer); }}) {}

  // Handle reads these public settings without taking mu_, so a test must set them before it opens
  // the session. When several name the same call, failures wins over dropAt, dropAt over
  // unanswered, and unanswered over results.
  std::map<std::string, std::string> failures;  // call name -> error message
  std::map<std::string, std::string> results;   // call name -> result, instead of {}
  std::set<std::string> unanswered;             // call names never answered
  std::string dropAt;                           // a call name at which the connection drops
  std::string evaluateResult = R"({"result":{"type":"object","objectId":"C1"}})";
  // One chunk that is also marked as the last, so a test that changes nothing gets exactly "webm"
  // as its output.
  std::vector<std::string> stopEvents = {bindingEvent(chunkPayload("webm", true))};

  std::string BrowserURL() const { return server_.BrowserURL(); }
  // The page connection, the second one made; nullopt when none comes.
  std::optional<Peer> PageConnection(std::chrono::milliseconds timeout = std::chrono::seconds(0)) {
    std::lock_guard lock(mu_);
    // The first peer taken is the session's own connection, which is passed over. The second is
    // kept in page_, so later calls return the same peer instead of taking another.
    if (!page_ && server_.NextPeer(timeout)) page_ = server_.NextPeer(timeout);
    return page_;
  }
  // Whether the page connection has ended.
  bool PageConnectionEnded() {
    // PageConnection has released mu_ by the time WaitEnded runs, so the handler can still record
    // calls during the wait. Without a page connection the answer is false, not true.
    std::optional<Peer> page = PageConnection();
    return page && page->WaitEnded();
  }
  // The names of the calls received, in order: methods, with the controller's calls as
  // "addFrame" and "stop".
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<nlohmann::json> Params(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    // calls_ and params_ grow together under one lock, so the same index in both belongs to the
    // same call.
    for (size_t i = 0; i < calls_.size(); ++i) {
      if (calls_[i] == name) out.push_back(params_[i]);
    }
    return out;
  }

 private:
  // Answers one call. It works out the name the tests use, records the call, and then fails,
  // drops, ignores or answers it according to the settings.
  void Handle(const std::string& text, Peer& peer) {
    nlohmann::json call = nlohmann::json::parse(text);
    std::string name = call["method"];
    nlohmann::json params = call.value("params", nlohmann::json::object());
    if (name == "Runtime.callFunctionOn") {
      std::string decl = params["functionDeclaration"];
      // The controller's calls share one protocol method, so the function's source text tells them
      // apart. "stop" is looked for first, and a declaration with neither word counts as
      // "addFrame".
      name = decl.find("stop") != std::string::npos       ? "stop"
             : decl.find("addPiece") != std::string::npos ? "addPiece"
                                                          : "addFrame";
    }
    // Evaluating "0" gets a name of its own, so failures or results set for "Runtime.evaluate"
    // touch only the script's start. A probe is answered with {} unless a test says otherwise.
    if (name == "Runtime.evaluate" && params["expression"] == "0") name = "probe";
    {
      // The call is recorded before it is answered, so a client that has its answer can rely on
      // Calls() listing it. Failed, dropped and unanswered calls are listed too. The lock ends
      // with this block and is not held while sending.
      std::lock_guard lock(mu_);
      calls_.push_back(name);
      params_.push_back(params);
    }
    if (auto it = failures.find(name); it != failures.end()) {
      peer.Send(FakeBrowser::ErrorReply(text, -32000, it->second));
      return;
    }
    if (name == dropAt) {
      peer.Drop();
      return;
    }
    if (unanswered.contains(name)) return;
    std::string result = "{}";
    if (name == "Target.createTarget") result = R"({"targetId":"T1"})";
    if (name == "Runtime.evaluate") result = evaluateResult;
    if (auto it = results.find(name); it != results.end()) result = it->second;
    peer.Send(FakeBrowser::Reply(text, result));
    // The events follow the reply on the same connection. A stop that fails or stays unanswered
    // returns earlier and sends no events.
    if (name == "stop") {
      for (const std::string& event : stopEvents) peer.Send(event);
    }
  }

  mutable std::mutex mu_;
  std::optional<Peer> page_;            // guarded by mu_
  std::vector<std::string> calls_;      // guarded by mu_
  std::vector<nlohmann::json> params_;  // guarded by mu_
  // Declared last so that it is constructed after, and destroyed before, the mutex and the lists
  // that its handler uses through this.
  FakeBrowser server_;
};

// err is set when EncodeWebM itself fails, and then the other two stay empty. failure is what the
// recording reports once it has ended.
struct Outcome {
  platform::Error err;      // of the set-up
  platform::Error failure;  // of the recording
  std::vector<std::string> chunks;
};

// Records frames through the browser (reaching pages at pageAddress, by default the browser's
// own address) until the chunk queue ends.
Outcome record(RecorderBrowser& browser, std::vector<std::string> frames,
               std::string pageAddress = "", const RecorderOptions& options = {}) {
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  auto session = vxrclient::NewHolder(ctx, browser.BrowserURL());
  EXPECT_TRUE(session.ok()) << session.error().Text();
  Queue<ScreencastFrame> queue(kRecorderQueueCapacity);
  auto recording = EncodeWebM(
      ctx, *session, pageAddress.empty() ? browser.BrowserURL() : pageAddress, queue, options);
  Outcome outcome;
  if (!recording.ok()) {
    outcome.err = recording.error();
    return outcome;
  }
  for (std::string& frame : frames) {
    // The width has a fraction on purpose; the first test looks for 640 in the script that starts
    // the recorder.
    queue.Send({.data = std::move(frame), .metadata = {.deviceWidth = 640.9, .deviceHeight = 360}});
  }
  // The end of the frame queue is what leads the recorder to call stop(), and stop() brings the
  // chunks. Closing must therefore come before the loop that waits for them.
  queue.Close();
  while (auto chunk = recording->chunks().Receive()) outcome.chunks.push_back(*chunk);
  // Err() is read only after Wait(), when the recording has finished and its result no longer
  // changes.
  recording->Wait();
  outcome.failure = recording->Err();
  return outcome;
}

TEST(EncodeWebMTest, RecordsFramesAndClosesEverything) {
  RecorderBrowser browser;
  browser.stopEvents = {
      bindingEvent(chunkPayload("first", false)),
      bindingEvent("{not even JSON", "otherBinding"),  // another binding's call is ignored
      bindingEvent(chunkPayload("last", true)),
  };
  testsupport::LogCapture log;
  Outcome out = record(browser, {std::string(kPNG), "jpeg bytes"});
  EXPECT_FALSE(out.err);
  EXPECT_THAT(out.chunks, ElementsAre("first", "last"));
  // The whole life of a recording in order. The controller is released while the page connection
  // still works, and the tab is closed last.
  EXPECT_THAT(browser.Calls(),
              ElementsAre("Target.createTarget", "Target.activateTarget", "Runtime.enable",
                          "Runtime.addBinding", "Runtime.evaluate", "addFrame", "addFrame", "stop",
                          "Runtime.releaseObject", "Target.closeTarget"));
  EXPECT_EQ(browser.Params("Target.createTarget")[0],
            nlohmann::json::parse(R"({"url":"about:blank","background":true,"hidden":true})"));
  EXPECT_EQ(browser.Params("Runtime.addBinding")[0]["name"], "sendWebMChunk");
  std::string script = browser.Params("Runtime.evaluate")[0]["expression"];
  EXPECT_NE(script.find("640"), std::string::npos);
  EXPECT_NE(script.find("sendWebMChunk"), std::string::npos);
  auto frames = browser.Params("addFrame");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["objectId"], "C1");
  EXPECT_EQ(frames[0]["functionDeclaration"], kAddFrameDeclaration);
  EXPECT_EQ(frames[0]["awaitPromise"], true);
  EXPECT_EQ(frames[0]["returnByValue"], true);
  // The arguments are the data URL, the frame's number counted from 1, and the number of pieces
  // sent ahead of this call. Zero means that the URL is whole.
  EXPECT_EQ(frames[0]["arguments"], nlohmann::json::parse(R"([{"value":"data:image/png;base64,)" +
                                                          platform::base64::Encode(kPNG) +
                                                          R"("},{"value":1},{"value":0}])"));
  EXPECT_EQ(frames[1]["arguments"], nlohmann::json::parse(R"([{"value":"data:image/jpeg;base64,)" +
                                                          platform::base64::Encode("jpeg bytes") +
                                                          R"("},{"value":2},{"value":0}])"));
  EXPECT_EQ(browser.Params("stop")[0]["awaitPromise"], true);
  EXPECT_EQ(browser.Params("Target.closeTarget")[0]["targetId"], "T1");
  EXPECT_TRUE(browser.PageConnectionEnded());
  EXPECT_THAT(log.Messages(), IsEmpty());
}

// The script is started only once there is a frame to record. With an empty queue there is no
// evaluate, and so no controller to stop or release.
TEST(EncodeWebMTest, WithoutFramesOnlyClosesTheTab) {
  RecorderBrowser browser;
  Outcome out = record(browser, {});
  EXPECT_FALSE(out.err);
  EXPECT_THAT(out.chunks, IsEmpty());
  EXPECT_THAT(browser.Calls(),
              ElementsAre("Target.createTarget", "Target.activateTarget", "Runtime.enable",
                          "Runtime.addBinding", "Target.closeTarget"));
}

// Each case fails one set-up step and expects the calls up to that step, plus the closing of the
// tab if it had been created. The error text names the step before the protocol's own message.
TEST(EncodeWebMTest, SetUpFailuresCloseWhatWasOpened) {
  struct Case {
    std::string failing;
    std::string error;
    std::vector<std::string> calls;
  } cases[] = {
      {"Target.createTarget",
       "create hidden tab: rpc error: no (code = -32000)",
       {"Target.createTarget"}},
      {"Runtime.enable",
       "enable Runtime on hidden tab: vxr.Runtime: Enable: rpc error: no (code = -32000)",
       {"Target.createTarget", "Target.activateTarget", "Runtime.enable", "Target.closeTarget"}},
      {"Runtime.addBinding",
       "add runtime binding: vxr.Runtime: AddBinding: rpc error: no (code = -32000)",
       {"Target.createTarget", "Target.activateTarget", "Runtime.enable", "Runtime.addBinding",
        "Target.closeTarget"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    RecorderBrowser browser;
    browser.failures[c.failing] = "no";
    Outcome out = record(browser, {std::string(kPNG)});
    EXPECT_EQ(out.err.Text(), c.error);
    EXPECT_EQ(browser.Calls(), c.calls);
    // When createTarget fails there is no tab and so no page connection, and PageConnectionEnded
    // would return false.
    if (c.failing != "Target.createTarget") {
      EXPECT_TRUE(browser.PageConnectionEnded());
    }
  }
}

TEST(EncodeWebMTest, PageConnectionFailureClosesTheTab) {
  RecorderBrowser browser;
  // Only the page's address is replaced. The session still talks to the fake browser, so the tab
  // is created and can be closed again after the dial fails.
  Outcome out = record(browser, {std::string(kPNG)}, "ws://127.0.0.1:1/devtools/browser/x");
  EXPECT_THAT(out.err.Text(),
              ::testing::StartsWith("connect VXR to hidden tab: dial VXR WebSocket endpoint: "));
  EXPECT_THAT(browser.Calls(),
              ElementsAre("Target.createTarget", "Target.activateTarget", "Target.closeTarget"));
}

// A tab that cannot be activated can still record, so the set-up goes on: the chunk arrives as
// usual and the failure shows only as a log line.
TEST(EncodeWebMTest, ActivationFailureIsOnlyAWarning) {
  RecorderBrowser browser;
  browser.failures["Target.activateTarget"] = "no";
  testsupport::LogCapture log;
  Outcome out = record(browser, {std::string(kPNG)});
  EXPECT_FALSE(out.err);
  EXPECT_THAT(out.chunks, ElementsAre("webm"));
  EXPECT_THAT(log.Messages(),
              ElementsAre("W webm encoder: failed to activate target: "
                          "vxr.Target: ActivateTarget: rpc error: no (code = -32000)"));
}

// A short inactivity limit, for the cases in which the page stops answering.
constexpr RecorderOptions kImpatient = {.inactivityLimit = std::chrono::milliseconds(300)};

// Each case breaks one step after a successful set-up. A lost frame or a failed stop leaves the
// recording without an error, while a script that does not start, a refusal by the recorder or a
// silent page fails it. The tab is closed in every case.
TEST(RunWebMRecorderTest, FailuresAreLoggedAndTheRecordingEndsAsItCan) {
  struct Case {
    std::string name;
    std::function<void(RecorderBrowser&)> arrange;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    // A "probe" follows a call that came back with an error. When the page answers it, the
    // recorder carries on: with addFrame failing, the second frame is still tried and stop() is
    // still called.
    std::vector<std::string> calls;  // after Runtime.addBinding
    std::string failure;             // of the recording
  } cases[] = {
      {"init fails",
       [](RecorderBrowser& b) {
         // The exception's description is reported, not the bare text "x". No controller came
         // back, so neither stop nor a release is expected.
         b.evaluateResult = R"({"result":{"type":"object"},"exceptionDetails":{"text":"x",
             "exception":{"type":"object","description":"TypeError: bad"}}})";
       },
       {},
       {"E webm recorder: failed to init JS recorder: recorder script exception: TypeError: bad"},
       {"Runtime.evaluate", "Target.closeTarget"},
       "recorder script exception: TypeError: bad"},
      {"frames not delivered are skipped alone",
       [](RecorderBrowser& b) { b.failures["addFrame"] = "gone"; },
       {"webm"},
       {"W webm recorder: frame 1 (28 bytes) could not be delivered, skipped: vxr.Runtime: "
        "CallFunctionOn: rpc error: gone (code = -32000)",
        "W webm recorder: frame 2 (28 bytes) could not be delivered, skipped: vxr.Runtime: "
        "CallFunctionOn: rpc error: gone (code = -32000)"},
       {"Runtime.evaluate", "addFrame", "probe", "addFrame", "probe", "stop",
        "Runtime.releaseObject", "Target.closeTarget"},
       ""},
      {"stop fails",
       [](RecorderBrowser& b) { b.failures["stop"] = "nope"; },
       {},
       {"W webm recorder: failed to call stop(): vxr.Runtime: CallFunctionOn: rpc error: nope "
        "(code = -32000)",
        "W webm recorder: timeout waiting for final chunks"},
       {"Runtime.evaluate", "addFrame", "addFrame", "stop", "probe", "Runtime.releaseObject",
        "Target.closeTarget"},
       ""},
      {"the recorder refuses the size",
       [](RecorderBrowser& b) {
         // The expected failure drops the leading "Error: " and everything from the line break on,
         // which is the stack. The refusal ends the work at once: the second frame is not sent and
         // stop() is not called, but the controller is still released.
         b.results["addFrame"] = R"({"result":{"type":"object"},"exceptionDetails":{"text":"x",
             "exception":{"type":"object","description":"Error: the recorder refused 16385x16: EncodingError: Encoding failed.\n    at x"}}})";
       },
       {},
       {"E webm recorder: recording failed: the recorder refused 16385x16: EncodingError: "
        "Encoding failed."},
       {"Runtime.evaluate", "addFrame", "Runtime.releaseObject", "Target.closeTarget"},
       "the recorder refused 16385x16: EncodingError: Encoding failed."},
      {"the page never answers a frame",
       [](RecorderBrowser& b) { b.unanswered = {"addFrame"}; },
       {},
       {"E webm recorder: recording failed: the page has neither answered nor sent recorded data "
        "for 300ms"},
       {"Runtime.evaluate", "addFrame", "Target.closeTarget"},
       "the page has neither answered nor sent recorded data for 300ms"},
      {"the page never answers the stop",
       [](RecorderBrowser& b) { b.unanswered = {"stop"}; },
       {},
       {"E webm recorder: recording failed: the page has neither answered nor sent recorded data "
        "for 300ms"},
       {"Runtime.evaluate", "addFrame", "addFrame", "stop", "Target.closeTarget"},
       "the page has neither answered nor sent recorded data for 300ms"},
      {"the page never answers the release",
       [](RecorderBrowser& b) { b.unanswered = {"Runtime.releaseObject"}; },
       {"webm"},
       {},
       {"Runtime.evaluate", "addFrame", "addFrame", "stop", "Runtime.releaseObject",
        "Target.closeTarget"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderBrowser browser;
    c.arrange(browser);
    testsupport::LogCapture log;
    auto start = std::chrono::steady_clock::now();
    Outcome out = record(browser, {std::string(kPNG), std::string(kPNG)}, "", kImpatient);
    // The release of the controller has a time limit of its own, so the case in which it stays
    // unanswered may take that long. The two seconds cover the 300 ms limit and the rest of the
    // run.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kReleaseTimeout + std::chrono::seconds(2));
    EXPECT_FALSE(out.err);
    EXPECT_EQ(out.failure.Text(), c.failure);
    EXPECT_EQ(out.chunks, c.chunks);
    EXPECT_EQ(log.Messages(), c.lines);
    std::vector<std::string> calls = browser.Calls();
    // Drops the four set-up calls, createTarget to addBinding, which are the same in every case
    // and are checked in the first test.
    calls.erase(calls.begin(), calls.begin() + 4);
    EXPECT_EQ(calls, c.calls);
  }
}

// A call that waits long for the page does not fail while the page sends data.
TEST(RunWebMRecorderTest, ASlowPageThatSendsDataIsWaitedFor) {
  RecorderBrowser browser;
  // The frame call never returns, so nothing but the arriving data can keep the 300 ms limit from
  // running out.
  browser.unanswered = {"addFrame"};
  testsupport::LogCapture log;
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  auto session = vxrclient::NewHolder(ctx, browser.BrowserURL());
  ASSERT_TRUE(session.ok());
  Queue<ScreencastFrame> queue(kRecorderQueueCapacity);
  auto recording = EncodeWebM(ctx, *session, browser.BrowserURL(), queue, kImpatient);
  ASSERT_TRUE(recording.ok());
  queue.Send({.data = std::string(kPNG), .metadata = {}});
  queue.Close();
  // Nothing answers addFrame, but data comes every 100 ms for a second.
  std::optional<Peer> page = browser.PageConnection(std::chrono::seconds(5));
  ASSERT_TRUE(page);
  // The gaps of 100 ms are well under the 300 ms limit, while the whole second is well over it.
  // The ten chunks arrive only if each one starts the limit afresh.
  for (int i = 0; i < 10; ++i) {
    page->Send(bindingEvent(chunkPayload(std::to_string(i), false)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::vector<std::string> chunks;
  while (auto chunk = recording->chunks().Receive()) chunks.push_back(*chunk);
  recording->Wait();
  // All ten chunks are kept although the recording fails afterwards; an error at the end does not
  // take back data already received.
  EXPECT_EQ(chunks.size(), 10u);
  // The page fell silent after its last data: the recording failed then, not before.
  EXPECT_EQ(recording->Err().Text(),
            "the page has neither answered nor sent recorded data for 300ms");
}

// Cancelling the work context ends a frame call that the page leaves waiting at once; the
// page's data still comes, and the recording is completed.
TEST(RunWebMRecorderTest, CancellingTheWorkContextEndsAWaitingFrameAndCompletesTheRecording) {
  RecorderBrowser browser;
  browser.unanswered = {"addFrame"};
  testsupport::LogCapture log;
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  auto session = vxrclient::NewHolder(ctx, browser.BrowserURL());
  ASSERT_TRUE(session.ok());
  Queue<ScreencastFrame> queue(kRecorderQueueCapacity);
  auto recording = EncodeWebM(ctx, *session, browser.BrowserURL(), queue);
  ASSERT_TRUE(recording.ok());
  queue.Send({.data = std::string(kPNG), .metadata = {}});
  queue.Send({.data = std::string(kPNG), .metadata = {}});  // never handed to the page
  // Waits until the frame call is really pending, so that the cancel interrupts it and does not
  // come before it. Calls() is not empty here, because the set-up has already made its calls.
  while (browser.Calls().back() != "addFrame") {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto cancelled = std::chrono::steady_clock::now();
  // The frame queue is left open on purpose: cancelling alone must end the input. The calls at the
  // end show one frame, a probe and then the normal stop and release.
  cancel();
  std::vector<std::string> chunks;
  while (auto chunk = recording->chunks().Receive()) chunks.push_back(*chunk);
  recording->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(1));
  EXPECT_THAT(chunks, ElementsAre("webm"));
  EXPECT_FALSE(recording->Err());
  // Cutting a frame short by cancelling is not a delivery failure, so no "skipped" warning is
  // logged.
  EXPECT_THAT(log.Messages(), IsEmpty());
  std::vector<std::string> calls = browser.Calls();
  calls.erase(calls.begin(), calls.begin() + 4);
  EXPECT_THAT(calls, ElementsAre("Runtime.evaluate", "addFrame", "probe", "stop",
                                 "Runtime.releaseObject", "Target.closeTarget"));
}

// The connection drops while the first frame waits for its answer. Unlike a frame that is merely
// refused, this fails the recording.
TEST(RunWebMRecorderTest, ABrowserThatGoesAwayFailsTheRecording) {
  RecorderBrowser browser;
  browser.dropAt = "addFrame";
  testsupport::LogCapture log;
  Outcome out = record(browser, {std::string(kPNG), std::string(kPNG)});
  EXPECT_TRUE(out.failure);
  std::vector<std::string> lines = log.Messages();
  // Exactly one line: neither the second frame nor the closing steps may add reports about the
  // same lost connection.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("E webm recorder: recording failed: "));
}

TEST(RunWebMRecorderTest, LargeFramesGoInPiecesThatThePageJoins) {
  RecorderBrowser browser;
  const std::string big(100, 'b');  // a data URL of 159 characters
  // The PNG's data URL has 22 + 40 = 62 characters, under the limit of 100, and goes whole. The
  // second one has 23 + 136 = 159 and is cut.
  Outcome out = record(browser, {std::string(kPNG), big}, "", {.pieceSize = 50, .cutFrom = 100});
  EXPECT_FALSE(out.failure);
  auto frames = browser.Params("addFrame");
  auto pieces = browser.Params("addPiece");
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(frames[0]["arguments"][2]["value"], 0);
  EXPECT_EQ(frames[1]["arguments"][1]["value"], 2);
  // Three pieces went ahead, so the page knows how many to join in front of the text that addFrame
  // itself carries.
  EXPECT_EQ(frames[1]["arguments"][2]["value"], 3);
  // Pieces are put in place by the index they carry, so the test does not depend on the order in
  // which they arrive. at() throws on an index outside the three expected.
  std::vector<std::string> byIndex(pieces.size());
  for (const auto& piece : pieces) {
    EXPECT_EQ(piece["functionDeclaration"], kAddPieceDeclaration);
    EXPECT_EQ(piece["objectId"], "C1");
    byIndex.at(piece["arguments"][1]["value"].get<size_t>()) =
        piece["arguments"][0]["value"].get<std::string>();
  }
  // The pieces end on base64 group boundaries after the 23-character prefix, each at most 50
  // characters long.
  std::string joined;
  for (const std::string& piece : byIndex) {
    EXPECT_LE(piece.size(), 50u);
    joined += piece;
    EXPECT_EQ((joined.size() - 23) % 4, 0u) << joined.size();
  }
  // The first piece is the prefix and 24 characters, 47 in all, since 28 would exceed 50. The next
  // two hold 48 each, and 47 + 48 + 48 = 143. The last 16 characters travel in addFrame.
  EXPECT_EQ(joined.size(), 143u);
  joined += frames[1]["arguments"][0]["value"].get<std::string>();
  EXPECT_EQ(joined, frameDataURL(big));
}

// Skipped frames are told to the skip report, and logged by no one here.
TEST(RunWebMRecorderTest, FramesThePageSkipsAreReported) {
  struct Skips : engine::SkipReport {
    void Skipped(int64_t number) override { numbers.push_back(number); }
    std::vector<int64_t> numbers;
  } skips;
  RecorderBrowser browser;
  browser.results["addFrame"] =
      R"({"result":{"type":"object","value":{"skipped":[1],"recording":true}}})";
  browser.results["stop"] =
      R"({"result":{"type":"object","value":{"skipped":[2,3],"recording":true}}})";
  // Turns on verbose logging, so the check for an empty log covers verbose lines as well.
  log::SetVmodule("recorder=1,encoder=1");
  testsupport::LogCapture log;
  RecorderOptions options;
  options.skipped = &skips;
  Outcome out =
      record(browser, {std::string(kPNG), std::string(kPNG), std::string(kPNG)}, "", options);
  EXPECT_FALSE(out.failure);
  // Numbers are passed on as the page gives them, without removing repeats: 1 from each of the
  // three addFrame answers, then 2 and 3 from the answer to stop().
  EXPECT_EQ(skips.numbers, (std::vector<int64_t>{1, 1, 1, 2, 3}));
  EXPECT_THAT(log.Messages(), IsEmpty());
  // Restores the setting for the tests that run later. The checks above are all EXPECT, which do
  // not return early, so this line is reached even when one fails.
  log::SetVmodule("");
}

// The page answers stop() with recording false and sends no event. Waiting for a last chunk would
// be pointless, so the recording ends promptly, without an error and without the timeout warning.
TEST(RunWebMRecorderTest, NoFinalWaitWhenThePageNeverBeganRecording) {
  RecorderBrowser browser;
  browser.stopEvents.clear();
  browser.results["stop"] =
      R"({"result":{"type":"object","value":{"skipped":[1],"recording":false}}})";
  testsupport::LogCapture log;
  auto start = std::chrono::steady_clock::now();
  Outcome out = record(browser, {std::string(kPNG)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(out.failure);
  EXPECT_THAT(out.chunks, IsEmpty());
  EXPECT_THAT(log.Messages(), IsEmpty());
}

// Data URLs pile up in the page as strings, so the recorder asks for a collection each time enough
// of them have been sent. A collection that fails costs a warning and nothing else.
TEST(RunWebMRecorderTest, CollectsThePagesGarbageAfterEvery16MiBOfDataURLs) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> failures;
    std::vector<std::string> lines;
  } cases[] = {
      {"collected", {}, {}},
      {"a failed collection is only a warning",
       {{"HeapProfiler.collectGarbage", "no"}},
       {"W webm recorder: failed to collect the page's garbage: vxr.HeapProfiler: "
        "CollectGarbage: rpc error: no (code = -32000)"}},
  };
  // Each frame's data URL holds 28/3 MiB of base64: the second one reaches 16 MiB.
  const std::string frame(7 << 20, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderBrowser browser;
    browser.failures = c.failures;
    testsupport::LogCapture log;
    // The huge cutFrom keeps these frames whole, so no addPiece calls mix into the expected list.
    Outcome out =
        record(browser, {frame, frame, frame}, "", {.cutFrom = std::numeric_limits<size_t>::max()});
    EXPECT_FALSE(out.err);
    EXPECT_THAT(out.chunks, ElementsAre("webm"));
    EXPECT_EQ(log.Messages(), c.lines);
    std::vector<std::string> calls = browser.Calls();
    calls.erase(calls.begin(), calls.begin() + 4);
    // The count starts again after the collection: the third frame adds only 9 1/3 MiB, so no
    // second collection follows it.
    EXPECT_THAT(calls, ElementsAre("Runtime.evaluate", "addFrame", "addFrame",
                                   "HeapProfiler.collectGarbage", "addFrame", "stop",
                                   "Runtime.releaseObject", "Target.closeTarget"));
  }
}

// Output ends at the first message that cannot be read or that says it is done. Chunks before it
// are kept, later ones are ignored, and nothing is logged.
TEST(RunWebMRecorderTest, PayloadsEndTheOutputAsTheyShould) {
  struct Case {
    std::string name;
    std::vector<std::string> payloads;
    std::vector<std::string> chunks;
  } cases[] = {
      {"not JSON ends the output",
       {chunkPayload("a", false), "{not json", chunkPayload("b", true)},
       {"a"}},
      {"bad base64 ends the output",
       {chunkPayload("a", false), R"({"data":"!!!!","done":false})", chunkPayload("b", true)},
       {"a"}},
      {"done with empty data ends it with nothing more",
       {chunkPayload("a", false), R"({"data":"","done":true})", chunkPayload("late", true)},
       {"a"}},
      {"member names in any case, unknown members ignored",
       {R"({"DATA":"YQ==","extra":1})", R"({"Data":"Yg==","Done":true})"},
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderBrowser browser;
    // The default event is removed so that the case's payloads are the only ones the page sends.
    browser.stopEvents.clear();
    for (const std::string& payload : c.payloads)
      browser.stopEvents.push_back(bindingEvent(payload));
    testsupport::LogCapture log;
    Outcome out = record(browser, {std::string(kPNG)});
    EXPECT_EQ(out.chunks, c.chunks);
    EXPECT_THAT(log.Messages(), IsEmpty());
  }
}

// Nobody reads chunks while the page sends all fifty, so the events must wait somewhere without
// being lost or reordered. Only the last one is marked done.
TEST(RunWebMRecorderTest, EventsQueueUpWhileTheOutputIsSlow) {
  RecorderBrowser browser;
  browser.stopEvents.clear();
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    expected.push_back(std::to_string(i));
    browser.stopEvents.push_back(bindingEvent(chunkPayload(expected.back(), i == 49)));
  }
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  auto session = vxrclient::NewHolder(ctx, browser.BrowserURL());
  ASSERT_TRUE(session.ok());
  Queue<ScreencastFrame> queue(kRecorderQueueCapacity);
  auto recording = EncodeWebM(ctx, *session, browser.BrowserURL(), queue);
  ASSERT_TRUE(recording.ok());
  queue.Send({.data = std::string(kPNG), .metadata = {}});
  queue.Close();
  // Nothing is read until all events have arrived.
  while (browser.Calls().back() != "stop")
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Calls() shows stop() before its events are sent, so this pause gives them time to arrive
  // before reading begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<std::string> chunks;
  while (auto chunk = recording->chunks().Receive()) chunks.push_back(*chunk);
  EXPECT_EQ(chunks, expected);
}

// The data comes out still in base64, as "QQ==" shows; decoding it is a later step. Absent members
// and a bare null give an empty message that is not done, while a wrong type or an empty payload
// is an error.
TEST(DecodeWebMMessageTest, Cases) {
  struct Case {
    std::string payload;
    bool ok;
    std::string data;
    bool done;
  } cases[] = {
      {R"({"data":"QQ==","done":true})", true, "QQ==", true},
      {R"({"done":false})", true, "", false},
      {R"({})", true, "", false},
      {R"(null)", true, "", false},
      {R"([1])", false, "", false},
      {R"({"data":3})", false, "", false},
      {R"({"done":"yes"})", false, "", false},
      {"", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto m = decodeWebMMessage(c.payload);
    ASSERT_EQ(m.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(m->data, c.data);
    EXPECT_EQ(m->done, c.done);
  }
}

TEST(FrameDataURLTest, MediaTypeFollowsTheSignature) {
  EXPECT_EQ(frameDataURL(kPNG), "data:image/png;base64," + platform::base64::Encode(kPNG));
  // The eight signature bytes alone are not enough to count as PNG. The sample above, where a
  // header follows them, is; whatever is not recognised is called JPEG.
  EXPECT_EQ(frameDataURL("\x89PNG\r\n\x1a\n"), "data:image/jpeg;base64,iVBORw0KGgo=");
  EXPECT_EQ(frameDataURL("abc"), "data:image/jpeg;base64,YWJj");
}

}  // namespace
}  // namespace tavrel::encoder::recorder
