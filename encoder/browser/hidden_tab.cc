/*
 * Opens a tab in three required steps, creating the target, attaching a page session and enabling
 * Runtime, and closes it again. A failure after the creation has to ask for the close itself,
 * since the caller then gets no HiddenTab to pass to CloseHiddenTab.
 */
#include "encoder/browser/hidden_tab.h"

#include "encoder/browser/page_address.h"
#include "log/log.h"

namespace tavrel::encoder::browser {

namespace vxr = platform::vxr;
using platform::Context;
using platform::Error;
using platform::Result;

namespace {

// The result is dropped, so a failed close neither hides the caller's own error nor keeps
// CloseHiddenTab from closing the page session.
void closeTarget(const Context& ctx, const vxrclient::Holder& browser,
                 const std::string& targetId) {
  (void)browser.Client().Target().CloseTarget(ctx, {targetId});
}

}  // namespace

Result<HiddenTab> OpenHiddenTab(const Context& ctx, const vxrclient::Holder& browser,
                                std::string_view browserAddress, std::string_view url) {
  Result<vxr::CreateTargetReply> target = browser.CreateHiddenTarget(ctx, url);
  if (!target.ok()) return target.error().Wrap("create hidden tab");
  const std::string& targetId = target->targetId;
  if (Error err = browser.Client().Target().ActivateTarget(ctx, {targetId})) {
    log::Warnf("webm encoder: failed to activate target: %v", err);
  }
  Result<vxrclient::Holder> page = OpenTabSession(ctx, browser, browserAddress, targetId);
  if (!page.ok()) {
    closeTarget(ctx, browser, targetId);
    return page.error().Wrap("connect VXR to hidden tab");
  }
  if (Error err = page->Client().Runtime().Enable(ctx)) {
    (void)page->Close();
    closeTarget(ctx, browser, targetId);
    return err.Wrap("enable Runtime on hidden tab");
  }
  // targetId refers into target, which ends with this call, so the result takes a copy; the
  // session is moved out.
  return HiddenTab{targetId, std::move(page).value()};
}

void CloseHiddenTab(const vxrclient::Holder& browser, const std::string& targetId,
                    vxrclient::Holder& page) {
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), kCloseTabTimeout);
  closeTarget(ctx, browser, targetId);
  (void)page.Close();
}

}  // namespace tavrel::encoder::browser
