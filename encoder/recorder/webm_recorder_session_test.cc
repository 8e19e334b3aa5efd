// The recorder pipeline on a browser reached over a pipe: one connection, the tab's calls and
// events on a session attached to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "encoder/recorder/webm_recorder.h"
#include "platform/text/base64.h"
#include "tests/support/pipe_peer.h"

namespace tavrel::encoder::recorder {
namespace {

using nlohmann::json;
using platform::Context;
using platform::Queue;
using ::testing::ElementsAre;

constexpr char kPNGBytes[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x02\0\0\0\x01rest";

// The browser's end of the pipe: answers every call as the browser and the recorder script
// would, and records each call as "<sessionId>/<method>", with the controller's calls as
// "addFrame" and "stop".
class PipeBrowser {
 public:
  PipeBrowser() : task_([this] { serve(); }) {}
  ~PipeBrowser() {
    link_.peer->Close();
    task_.join();
  }

  vxrclient::Holder& holder() { return holder_; }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void serve() {
    while (std::optional<std::string> text = link_.peer->NextMessage()) {
      json call = json::parse(*text);
      std::string name = call["method"];
      if (name == "Runtime.callFunctionOn") {
        std::string decl = call["params"]["functionDeclaration"];
        name = decl.find("stop") != std::string::npos ? "stop" : "addFrame";
      }
      std::string session = call.value("sessionId", "");
      {
        std::lock_guard lock(mu_);
        calls_.push_back(session + "/" + name);
      }
      json result = json::object();
      if (name == "Target.createTarget") result = {{"targetId", "T1"}};
      if (name == "Target.attachToTarget") result = {{"sessionId", "S1"}};
      if (name == "Runtime.evaluate")
        result = {{"result", {{"type", "object"}, {"objectId", "C1"}}}};
      link_.peer->Send(json{{"id", call["id"]}, {"result", result}}.dump());
      if (name == "stop") {
        // The same binding call on the browser's own session must not reach the recording.
        bindingCalled("", "bm90IG1pbmU=");
        bindingCalled("S1", platform::base64::Encode("webm"));
      }
    }
  }
  void bindingCalled(std::string_view session, std::string_view data) {
    json payload = {{"data", data}, {"done", true}};
    json event = {{"method", "Runtime.bindingCalled"},
                  {"params", {{"name", "sendWebMChunk"}, {"payload", payload.dump()}}}};
    if (!session.empty()) event["sessionId"] = session;
    link_.peer->Send(event.dump());
  }

  testsupport::PipeLink link_;
  vxrclient::Holder holder_ = vxrclient::NewHolderOn(std::move(link_.conn));
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
  std::jthread task_;
};

// Records frames through browser, with no browser address, and returns the WebM bytes.
std::string record(PipeBrowser& browser, std::vector<std::string> frames) {
  Queue<ScreencastFrame> queue(kRecorderQueueCapacity);
  for (std::string& frame : frames) {
    queue.Send({.data = std::move(frame), .metadata = {.deviceWidth = 2, .deviceHeight = 1}});
  }
  queue.Close();
  platform::Result<WebMRecording> recording =
      EncodeWebM(Context::Background(), browser.holder(), "", queue);
  EXPECT_TRUE(recording.ok()) << recording.error().Text();
  if (!recording.ok()) return "";
  std::string webm;
  while (std::optional<std::string> chunk = recording->chunks().Receive()) webm += *chunk;
  recording->Wait();
  return webm;
}

TEST(EncodeWebMOverAPipeTest, TheTabsCallsAndEventsUseItsSession) {
  PipeBrowser browser;
  EXPECT_EQ(record(browser, {std::string(kPNGBytes, sizeof kPNGBytes - 1)}), "webm");
  EXPECT_THAT(browser.Calls(), ElementsAre("/Target.createTarget", "/Target.activateTarget",
                                           "/Target.attachToTarget", "S1/Runtime.enable",
                                           "S1/Runtime.addBinding", "S1/Runtime.evaluate",
                                           "S1/addFrame", "S1/stop", "S1/Runtime.releaseObject",
                                           "/Target.closeTarget", "/Target.detachFromTarget"));
}

TEST(EncodeWebMOverAPipeTest, WithoutFramesTheTabIsClosedAndItsSessionDetached) {
  PipeBrowser browser;
  EXPECT_EQ(record(browser, {}), "");
  EXPECT_THAT(browser.Calls(),
              ElementsAre("/Target.createTarget", "/Target.activateTarget",
                          "/Target.attachToTarget", "S1/Runtime.enable", "S1/Runtime.addBinding",
                          "/Target.closeTarget", "/Target.detachFromTarget"));
}

}  // namespace
}  // namespace tavrel::encoder::recorder
