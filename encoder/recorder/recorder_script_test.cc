/*
 * Checks the script template and its installation against a fake browser with canned replies, so
 * no script is ever executed here. The template test removes one value at a time from a shared
 * set. The installation tests open a page connection, call initRecorderJS or its internal form,
 * and compare either the returned controller id and the request the browser received, or the exact
 * error text for each way the installation can fail.
 */
#include "encoder/recorder/recorder_script.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "encoder/recorder/recorder_script_text.h"
#include "tests/support/fake_browser.h"

namespace tavrel::encoder::recorder {
namespace {

using platform::Context;
using platform::Result;
using platform::TemplateValues;
using platform::TextTemplate;
using testsupport::FakeBrowser;

const Context bg = Context::Background();

// Apart from the binding and the size, these are the defaults of initRecorderJS. The installation
// test renders its expected expression from them, so a changed default must be changed here too.
const TemplateValues kValues = {
    {"BindingName", std::string("sendWebMChunk")},
    {"ChunkInterval", 1000},
    {"Width", 640},
    {"Height", 360},
    {"VideoBitsPerSecond", 0},
    {"MimeType", std::string("video/webm;codecs=vp9")},
    {"Background", std::string("")},
};

TEST(RecorderScriptTest, TemplateUsesEveryParameter) {
  EXPECT_FALSE(prepareRecorderScript());
  Result<TextTemplate> script = TextTemplate::Parse("recorderScript", recorderScriptText());
  ASSERT_TRUE(script.ok()) << script.error().Text();
  ASSERT_TRUE(script->Render(kValues).ok());
  for (const auto& [name, value] : kValues) {
    SCOPED_TRACE(name);
    // Works on a fresh copy each time, so exactly one field is missing. A field that the template
    // did not use would render without an error, and the comparison would fail.
    TemplateValues missing = kValues;
    missing.erase(name);
    EXPECT_EQ(script->Render(missing).error().Text(),
              "template recorderScript: no value for field \"" + name + "\"");
  }
}

// A page connection to a fake browser that answers Runtime.evaluate with evaluateResult, or with
// an error when it is empty.
struct FakePage {
  // The reply is fixed before the connection opens, so a test can call initRecorderJS
  // synchronously and look at the request afterwards.
  explicit FakePage(const std::string& evaluateResult)
      : browser({.handler = evaluateResult.empty()
                                ? FakeBrowser::Replies({})
                                : FakeBrowser::Replies({{"Runtime.evaluate", evaluateResult}})}) {
    Result<vxrclient::Holder> opened = vxrclient::NewHolder(bg, browser.URL("/devtools/page/T1"));
    // A constructor cannot use ASSERT_TRUE, which returns from the function. The tests therefore
    // assert on peer themselves before they go on.
    EXPECT_TRUE(opened.ok()) << opened.error().Text();
    if (opened.ok()) holder = std::move(*opened);
    peer = browser.NextPeer();
  }

  // The params of the next request the browser received.
  nlohmann::json NextParams() {
    // When no message comes the result is JSON null, which matches no expected params.
    std::optional<testsupport::Peer::Message> message = peer->NextMessage();
    return message ? nlohmann::json::parse(message->text)["params"] : nlohmann::json();
  }

  // Declared first, so the browser is destroyed last, after the holder and the peer connected to
  // it.
  FakeBrowser browser;
  vxrclient::Holder holder;
  std::optional<testsupport::Peer> peer;
};

TEST(InitRecorderJSTest, EvaluatesTheRenderedScriptAndReturnsTheController) {
  FakePage page(R"({"result":{"type":"object","className":"Object","objectId":"C.1"}})");
  ASSERT_TRUE(page.peer);
  Result<std::string> controller = initRecorderJS(bg, page.holder, "sendWebMChunk", 640, 360);
  ASSERT_TRUE(controller.ok()) << controller.error().Text();
  EXPECT_EQ(*controller, "C.1");

  const nlohmann::json params = page.NextParams();
  Result<TextTemplate> script = TextTemplate::Parse("recorderScript", recorderScriptText());
  ASSERT_TRUE(script.ok()) << script.error().Text();
  // Compares the whole params object, so an additional parameter in the request fails as well.
  EXPECT_EQ(params,
            nlohmann::json({{"expression", *script->Render(kValues)}, {"returnByValue", false}}));
  // The comparison above renders the same template on both sides and would miss a value put in the
  // wrong place. These searches tie each value to its statement, so a swapped width and height
  // would show.
  const std::string expression = params["expression"];
  EXPECT_NE(expression.find("canvas.width = 640;"), std::string::npos);
  EXPECT_NE(expression.find("canvas.height = 360;"), std::string::npos);
  EXPECT_NE(expression.find("recorder.start(1000);"), std::string::npos);
  EXPECT_NE(expression.find("const mimeType = 'video/webm;codecs=vp9';"), std::string::npos);
  EXPECT_NE(expression.find("sendWebMChunk(JSON.stringify({data, done}))"), std::string::npos);
}

// The first case has an object id as well as an exception, and the exception must win. The next
// two have no description to quote: one threw a plain string, the other gives no exception object.
// The last two ran without an exception but yielded no object; the number's description "42" does
// not count as an id.
TEST(InitRecorderJSTest, ReportsWhatTheEvaluationGaveInstead) {
  struct Case {
    std::string result, error;
  } cases[] = {
      {R"({"result":{"type":"object","objectId":"C.1"},"exceptionDetails":{"text":"Uncaught",)"
       R"("exception":{"type":"object","description":"ReferenceError: x is not defined"}}})",
       "recorder script exception: ReferenceError: x is not defined"},
      {R"({"result":{"type":"object"},"exceptionDetails":{"text":"Uncaught",)"
       R"("exception":{"type":"string","value":"thrown text"}}})",
       "recorder script exception: unknown"},
      {R"({"result":{"type":"undefined"},"exceptionDetails":{"text":"Uncaught"}})",
       "recorder script exception: unknown"},
      {R"({"result":{"type":"undefined"}})", "recorder script did not return controller object"},
      {R"({"result":{"type":"number","value":42,"description":"42"}})",
       "recorder script did not return controller object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    FakePage page(c.result);
    ASSERT_TRUE(page.peer);
    Result<std::string> controller = initRecorderJS(bg, page.holder, "sendWebMChunk", 64, 48);
    EXPECT_EQ(controller.error().Text(), c.error);
  }
}

TEST(InitRecorderJSTest, WrapsTheCallError) {
  FakePage page("");
  ASSERT_TRUE(page.peer);
  Result<std::string> controller = initRecorderJS(bg, page.holder, "sendWebMChunk", 64, 48);
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // browser's own error text open.
  EXPECT_EQ(controller.error().Text().rfind("evaluate recorder script: vxr.Runtime: Evaluate: ", 0),
            0u)
      << controller.error().Text();
}

TEST(InitRecorderJSTest, WrapsTheRenderErrorAndSendsNothing) {
  FakePage page(R"({"result":{"type":"object","objectId":"C.1"}})");
  ASSERT_TRUE(page.peer);
  // Depth is not among the values that initRecorderJSFrom supplies, so the template parses but
  // cannot render.
  Result<TextTemplate> script = TextTemplate::Parse("recorderScript", "({{.Depth}})");
  ASSERT_TRUE(script.ok()) << script.error().Text();
  Result<std::string> controller = internal::initRecorderJSFrom(*script, bg, page.holder,
                                                                {.BindingName = "sendWebMChunk",
                                                                 .ChunkInterval = 1000,
                                                                 .Width = 64,
                                                                 .Height = 48,
                                                                 .VideoBitsPerSecond = 0});
  EXPECT_EQ(controller.error().Text(),
            "render recorder script: template recorderScript: no value for field \"Depth\"");

  // The first request the browser sees is the next installation's.
  ASSERT_TRUE(initRecorderJS(bg, page.holder, "sendWebMChunk", 64, 48).ok());
  // Had the failed call sent its script, that request would be read here first, and its text has
  // no canvas width.
  EXPECT_NE(page.NextParams()["expression"].get<std::string>().find("canvas.width = 64;"),
            std::string::npos);
}

}  // namespace
}  // namespace tavrel::encoder::recorder
