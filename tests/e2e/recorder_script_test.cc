// The recorder script in a hidden tab of the real browser: installation, frames in, WebM out.
#include "encoder/recorder/recorder_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoder/frames/png_frames.h"
#include "encoder/recorder/recorder_script_text.h"
#include "encoder/recorder/webm_recorder.h"
#include "language_server/browser/browserabstractions/vxr_client/holder.h"
#include "platform/os/file.h"
#include "platform/sync/context.h"
#include "platform/text/base64.h"
#include "platform/vxr/client.h"
#include "tests/support/browser_process.h"
#include "tests/support/media.h"

namespace tavrel::encoder::recorder {
namespace {

using platform::Error;
using platform::Result;
namespace vxr = platform::vxr;

std::string dataURL(std::string_view mediaType, std::string_view bytes) {
  return "data:" + std::string(mediaType) + ";base64," + platform::base64::Encode(bytes);
}

std::string pngURL(int width, int height) {
  return dataURL("image/png", testsupport::TestFrames(1, width, height).at(0));
}

// The frames in a recording, as ffprobe counts them; "" when it cannot read it.
std::string countFrames(const std::string& webm) {
  Result<platform::os::TempDir> dir =
      platform::os::TempDir::Make(platform::os::DefaultTempDir(), "recorder-test-");
  if (!dir.ok()) return "";
  const std::string path = dir->path() + "/out.webm";
  testsupport::WriteFile(path, webm);
  return testsupport::ProbeVideo(path)["nb_read_frames"];
}

// A hidden tab with the binding installed, set up by the encoder's own openRecorderTab, in a
// browser of its own.
class RecorderScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<testsupport::BrowserProcess>> started =
        testsupport::BrowserProcess::Start();
    ASSERT_TRUE(started.ok()) << started.error().Text();
    browser_ = std::move(*started);
    Result<vxrclient::Holder> top = vxrclient::NewHolder(ctx(), browser_->BrowserURL());
    ASSERT_TRUE(top.ok()) << top.error().Text();
    Result<RecorderTab> tab = openRecorderTab(ctx(), *top, browser_->BrowserURL());
    ASSERT_TRUE(tab.ok()) << tab.error().Text();
    top_ = std::move(*top);
    tab_.emplace(std::move(*tab));
  }

  const platform::Context& ctx() const { return deadline_.ctx; }
  vxr::RuntimeDomain runtime() const { return tab_->page.Client().Runtime(); }

  Result<std::string> install(int64_t width, int64_t height) {
    return initRecorderJS(ctx(), tab_->page, kWebMBindingName, width, height);
  }

  Error call(const std::string& controller, std::string_view declaration,
             std::vector<vxr::CallArgument> arguments = {}) {
    return runtime()
        .CallFunctionOn(ctx(), {.functionDeclaration = std::string(declaration),
                                .objectId = controller,
                                .arguments = std::move(arguments),
                                .awaitPromise = true})
        .error();
  }
  Error addFrame(const std::string& controller, const std::string& url) {
    return call(controller, kAddFrameDeclaration, {{"\"" + url + "\""}});
  }
  Error stop(const std::string& controller) { return call(controller, kStopDeclaration); }

  // The next payload sent through the binding.
  Result<std::string> nextPayload() {
    Result<vxr::BindingCalledEvent> event = tab_->events.Recv();
    if (!event.ok()) return event.error();
    return std::move(event->payload);
  }

  // The recording: the data of the messages up to the one with done set, which must be last,
  // decoded as the encoder decodes them.
  Result<std::string> recording() {
    std::string webm;
    for (;;) {
      Result<std::string> payload = nextPayload();
      if (!payload.ok()) return payload.error();
      Result<webmMessage> message = decodeWebMMessage(*payload);
      if (!message.ok()) return message.error();
      Result<std::string> data = platform::base64::Decode(message->data);
      if (!data.ok()) return data.error();
      webm += *data;
      if (message->done) return webm;
    }
  }

 private:
  platform::CancelableContext deadline_ =
      platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(60));
  std::unique_ptr<testsupport::BrowserProcess> browser_;
  vxrclient::Holder top_;  // kept open: the tab goes with it
  std::optional<RecorderTab> tab_;
};

TEST_F(RecorderScriptTest, OneFrameGivesAFinalMessageAndAStopWhenInactiveSendsNothing) {
  Result<std::string> controller = install(64, 48);
  ASSERT_TRUE(controller.ok()) << controller.error().Text();
  EXPECT_FALSE(addFrame(*controller, pngURL(64, 48)));
  EXPECT_FALSE(stop(*controller));
  Result<std::string> webm = recording();
  ASSERT_TRUE(webm.ok()) << webm.error().Text();
  EXPECT_EQ(webm->substr(0, 4), "\x1a\x45\xdf\xa3");  // EBML
  EXPECT_EQ(countFrames(*webm), "1");

  // A later stop sends nothing: the next payload is one sent after the page has had time to.
  EXPECT_FALSE(stop(*controller));
  Result<vxr::EvaluateReply> marked = runtime().Evaluate(
      ctx(), {.expression = "new Promise((r) => setTimeout(r, 200)).then(() => sendWebMChunk('m'))",
              .awaitPromise = true});
  ASSERT_TRUE(marked.ok()) << marked.error().Text();
  Result<std::string> next = nextPayload();
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ(*next, "m");
}

// Frames pushed as fast as the page takes them all reach the recording, whatever their size or
// format; one that does not decode is skipped and holds nothing up.
TEST_F(RecorderScriptTest, RecordsEveryFrameThatDecodes) {
  Result<std::string> controller = install(320, 180);
  ASSERT_TRUE(controller.ok()) << controller.error().Text();
  constexpr int kFrames = 90;
  std::vector<std::string> urls;
  for (const std::string& png : testsupport::TestFrames(kFrames, 320, 180)) {
    urls.push_back(dataURL("image/png", png));
  }
  ASSERT_EQ(urls.size(), size_t{kFrames});
  urls[30] = dataURL("image/png", std::string(frames::kPNGSignature) + std::string(100, 'x'));
  urls[40] = dataURL("image/jpeg", testsupport::TestFrames(1, 100, 70, "mjpeg").at(0));
  urls[50] = pngURL(34, 700);

  for (const std::string& url : urls) ASSERT_FALSE(addFrame(*controller, url));
  EXPECT_FALSE(stop(*controller));
  Result<std::string> webm = recording();
  ASSERT_TRUE(webm.ok()) << webm.error().Text();
  EXPECT_EQ(countFrames(*webm), std::to_string(kFrames - 1));
}

TEST_F(RecorderScriptTest, ReportsAnExceptionOfTheScript) {
  // Without a 2D context, the script fails at its start.
  ASSERT_TRUE(runtime()
                  .Evaluate(ctx(), {.expression = "delete HTMLCanvasElement.prototype.getContext"})
                  .ok());
  Result<std::string> controller = install(64, 48);
  EXPECT_EQ(controller.error().Text().rfind("recorder script exception: TypeError: ", 0), 0u)
      << controller.error().Text();
}

// The description of the exception with which a controller call rejects, or "" when it
// resolves.
std::string rejection(const Result<vxr::CallFunctionOnReply>& reply) {
  if (!reply.ok()) return "call failed: " + reply.error().Text();
  if (!reply->exceptionDetails || !reply->exceptionDetails->exception) return "";
  return reply->exceptionDetails->exception->description.value_or("?");
}

TEST_F(RecorderScriptTest, ARecorderThatCannotStartFailsTheLaterCalls) {
  ASSERT_TRUE(runtime().Evaluate(ctx(), {.expression = "delete window.MediaRecorder"}).ok());
  Result<std::string> controller = install(64, 48);
  ASSERT_TRUE(controller.ok()) << controller.error().Text();
  EXPECT_FALSE(addFrame(*controller, pngURL(64, 48)));
  Result<vxr::CallFunctionOnReply> stopped =
      runtime().CallFunctionOn(ctx(), {.functionDeclaration = std::string(kStopDeclaration),
                                       .objectId = *controller,
                                       .returnByValue = true,
                                       .awaitPromise = true});
  EXPECT_EQ(
      rejection(stopped).rfind("Error: the recorder cannot record 64x48: ReferenceError: ", 0), 0u)
      << rejection(stopped);
}

// --- The page's frame counter, on its own.

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An element with a one-byte size.
Bytes element(Bytes id, const Bytes& body) {
  id.push_back(static_cast<uint8_t>(0x80 | body.size()));
  return id + body;
}

const Bytes kHeader = element({0x1a, 0x45, 0xdf, 0xa3}, {0x42, 0x86, 0x81, 0x01});
const Bytes kSegment = {0x18, 0x53, 0x80, 0x67, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const Bytes kCluster = Bytes{0x1f, 0x43, 0xb6, 0x75, 0xff} + element({0xe7}, {0x00});
const Bytes kSimpleBlock = element({0xa3}, {0x81, 0x00, 0x00, 0x80, 0x11, 0x22});
const Bytes kBlockGroup = element({0xa0}, element({0xa1}, {0x81, 0x00, 0x00, 0x00, 0x33}));

// What the page's counter makes of stream given in pieces of pieceSize bytes.
int64_t countInPage(const vxr::RuntimeDomain& runtime, const platform::Context& ctx,
                    const Bytes& stream, size_t pieceSize) {
  const std::string_view script = recorderScriptText();
  const size_t begin = script.find("// <frame counter>");
  const size_t end = script.find("// </frame counter>");
  if (begin == std::string_view::npos || end == std::string_view::npos) return -1;
  nlohmann::json pieces = nlohmann::json::array();
  for (size_t i = 0; i < stream.size(); i += pieceSize) {
    pieces.push_back(
        Bytes(stream.begin() + i, stream.begin() + std::min(stream.size(), i + pieceSize)));
  }
  const std::string expression =
      "(() => {" + std::string(script.substr(begin, end - begin)) +
      "const counter = frameCounter(); for (const piece of " + pieces.dump() +
      ") counter.count(new Uint8Array(piece)); return counter.frames(); })()";
  Result<vxr::EvaluateReply> reply =
      runtime.Evaluate(ctx, {.expression = expression, .returnByValue = true});
  if (!reply.ok() || reply->exceptionDetails) return -2;
  return reply->result.value.get<int64_t>();
}

TEST_F(RecorderScriptTest, TheFrameCounterFindsItsPlaceAgainAfterDamage) {
  const Bytes cluster = kCluster + kSimpleBlock + kBlockGroup + kSimpleBlock;
  const Bytes garbage(3000, 0x00);  // no element identifier starts with a zero byte
  const Bytes unknownSizeElement = {0xec, 0xff, 0x11, 0x22};  // a Void of unknown size
  const struct {
    std::string name;
    Bytes stream;
    int64_t want;
  } cases[] = {
      {"intact", kHeader + kSegment + cluster + cluster, 6},
      {"garbage between clusters", kHeader + kSegment + cluster + garbage + cluster, 6},
      {"garbage inside a cluster",
       kHeader + kSegment + kCluster + kSimpleBlock + garbage + kSimpleBlock + cluster, 4},
      {"an element of unknown size",
       kHeader + kSegment + kCluster + kSimpleBlock + unknownSizeElement + kSimpleBlock + cluster,
       4},
      {"garbage to the end", kHeader + kSegment + cluster + garbage + garbage, 3},
      {"a cluster identifier cut by the damage",
       kHeader + kSegment + cluster + garbage + Bytes{0x1f, 0x43} + cluster, 6},
  };
  for (const auto& c : cases) {
    for (size_t pieceSize : {size_t{1}, size_t{7}, c.stream.size()}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(pieceSize));
      EXPECT_EQ(countInPage(runtime(), ctx(), c.stream, pieceSize), c.want);
    }
  }
}

}  // namespace
}  // namespace tavrel::encoder::recorder
