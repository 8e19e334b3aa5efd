// Debugging sessions with the real browser: a hidden tab, its page connection, evaluation, calls
// on an object, binding events, and closing the tab.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "encoder/browser/page_address.h"
#include "encoder/recorder/recorder_script.h"
#include "language_server/browser/browserabstractions/vxr_client/holder.h"
#include "platform/sync/context.h"
#include "platform/vxr/client.h"
#include "tests/support/browser_process.h"

namespace tavrel {
namespace {

using platform::Result;
namespace vxr = platform::vxr;

// The controller-like object the test talks to: sends its argument through the binding.
constexpr char kObject[] = R"(({
  factor: 21,
  send(text) { sendWebMChunk(text); return this.factor * 2; },
}))";

// Two connections run side by side: top speaks to the browser and creates and closes the tab, page
// speaks to that tab and does the script work. Steps build on each other, so ASSERT guards what
// later lines dereference and EXPECT the rest.
TEST(VxrSessionTest, DrivesAHiddenTabThroughItsPageConnection) {
  Result<std::unique_ptr<testsupport::BrowserProcess>> browser =
      testsupport::BrowserProcess::Start();
  ASSERT_TRUE(browser.ok()) << browser.error().Text();
  // One deadline covers the whole session, not 60 s for each call.
  platform::CancelableContext c =
      platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(60));
  const std::string& address = (*browser)->BrowserURL();

  Result<vxrclient::Holder> top = vxrclient::NewHolder(c.ctx, address);
  ASSERT_TRUE(top.ok()) << top.error().Text();
  Result<vxr::CreateTargetReply> target = top->CreateHiddenTarget(c.ctx, "about:blank");
  ASSERT_TRUE(target.ok()) << target.error().Text();
  // These calls return an error that converts to true when set, so EXPECT_FALSE means the call
  // succeeded.
  EXPECT_FALSE(top->Client().Target().ActivateTarget(c.ctx, {target->targetId}));

  Result<vxrclient::Holder> page =
      encoder::browser::NewHolderForPage(c.ctx, address, target->targetId);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  vxr::RuntimeDomain runtime = page->Client().Runtime();
  ASSERT_FALSE(runtime.Enable(c.ctx));
  ASSERT_FALSE(runtime.AddBinding(c.ctx, {std::string(encoder::recorder::kWebMBindingName)}));
  // Subscribed before the object's method runs, so that the event it raises finds a listener.
  Result<vxr::BindingCalledStream> events = runtime.BindingCalled(c.ctx);
  ASSERT_TRUE(events.ok()) << events.error().Text();

  // With returnByValue false the object stays in the page and the reply carries an objectId, which
  // the later call needs as its target.
  Result<vxr::EvaluateReply> object =
      runtime.Evaluate(c.ctx, {.expression = kObject, .returnByValue = false});
  ASSERT_TRUE(object.ok()) << object.error().Text();
  ASSERT_TRUE(object->result.objectId);

  // A text argument of a few megabytes goes out as one message.
  const std::string text = std::string(4 << 20, 'x') + "end";
  // Arguments are JSON text, so the quotes are added by hand; that works because text holds only
  // letters and needs no escaping. The result 42 is factor 21 times 2, which shows that this was
  // bound to the object.
  Result<vxr::CallFunctionOnReply> called = runtime.CallFunctionOn(
      c.ctx, {.functionDeclaration = "function(text) { return this.send(text); }",
              .objectId = object->result.objectId,
              .arguments = {{"\"" + text + "\""}},
              .returnByValue = true});
  ASSERT_TRUE(called.ok()) << called.error().Text();
  EXPECT_EQ(called->result.value, 42);
  Result<vxr::BindingCalledEvent> event = events->Recv();
  ASSERT_TRUE(event.ok()) << event.error().Text();
  EXPECT_EQ(event->name, encoder::recorder::kWebMBindingName);
  EXPECT_EQ(event->payload, text);

  // A script that throws is still an answered call: the reply is ok and the exception travels
  // inside it.
  Result<vxr::EvaluateReply> thrown =
      runtime.Evaluate(c.ctx, {.expression = "throw new Error('boom')", .returnByValue = false});
  ASSERT_TRUE(thrown.ok()) << thrown.error().Text();
  ASSERT_TRUE(thrown->exceptionDetails && thrown->exceptionDetails->exception);
  // rfind with position 0 matches only at the start, so 0 means the description begins with this
  // text; a stack trace may follow it.
  EXPECT_EQ(thrown->exceptionDetails->exception->description.value_or("").rfind("Error: boom", 0),
            0u);

  // Releasing makes the objectId invalid, so the same id in the next call must bring an error.
  EXPECT_FALSE(runtime.ReleaseObject(c.ctx, {*object->result.objectId}));
  Result<vxr::CallFunctionOnReply> released = runtime.CallFunctionOn(
      c.ctx, {.functionDeclaration = "function() {}", .objectId = object->result.objectId});
  EXPECT_EQ(released.error().Text().rfind("vxr.Runtime: CallFunctionOn: rpc error: ", 0), 0u)
      << released.error().Text();

  EXPECT_FALSE(top->Client().Target().CloseTarget(c.ctx, {target->targetId}));
  EXPECT_FALSE(page->Close());
  EXPECT_FALSE(top->Close());
}

}  // namespace
}  // namespace tavrel
