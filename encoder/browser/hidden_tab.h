// A hidden tab in the browser and a session on its page, as every engine uses one: opened on a
// page address with the page's Runtime enabled, and closed again within a time limit.
//
// Safe to call from any thread; a HiddenTab is used from one thread at a time.
#ifndef TAVREL_ENCODER_BROWSER_HIDDEN_TAB_H_
#define TAVREL_ENCODER_BROWSER_HIDDEN_TAB_H_

#include <chrono>
#include <string>
#include <string_view>

#include "language_server/browser/browserabstractions/vxr_client/holder.h"
#include "platform/error.h"
#include "platform/sync/context.h"

namespace tavrel::encoder::browser {

// The time limit on closing a tab and its page session.
inline constexpr std::chrono::seconds kCloseTabTimeout{5};

struct HiddenTab {
  std::string targetId;
  vxrclient::Holder page;
};

// Opens a hidden tab on url in the browser behind browser (whose endpoint is browserAddress;
// empty for a browser on a pipe, whose tab is reached through a session on browser's
// connection), activates it (a failure there is only a warning), and enables Runtime on its page.
// On failure nothing stays open.
[[nodiscard]] platform::Result<HiddenTab> OpenHiddenTab(const platform::Context& ctx,
                                                        const vxrclient::Holder& browser,
                                                        std::string_view browserAddress,
                                                        std::string_view url);

// Closes the tab targetId and then the page session, whatever the state of the work context:
// the close has kCloseTabTimeout.
void CloseHiddenTab(const vxrclient::Holder& browser, const std::string& targetId,
                    vxrclient::Holder& page);

}  // namespace tavrel::encoder::browser

#endif  // TAVREL_ENCODER_BROWSER_HIDDEN_TAB_H_
