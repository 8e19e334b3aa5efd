// The page endpoint of a tab, derived from the browser-level endpoint, and a session on it.
//
// Pure functions and a connection opener; safe to call from any thread.
#ifndef TAVREL_ENCODER_BROWSER_PAGE_ADDRESS_H_
#define TAVREL_ENCODER_BROWSER_PAGE_ADDRESS_H_

#include <string>
#include <string_view>

#include "language_server/browser/browserabstractions/vxr_client/holder.h"
#include "platform/error.h"
#include "platform/sync/context.h"

namespace tavrel::encoder::browser {

// browserAddress with its path replaced by "/devtools/page/" + targetId; scheme, host, port and
// query are kept. Fails with the URL parser's error when browserAddress does not parse.
[[nodiscard]] platform::Result<std::string> BrowserWSToPageWS(std::string_view browserAddress,
                                                              std::string_view targetId);

// A session on the page endpoint of the tab targetId (see BrowserWSToPageWS and NewHolder).
[[nodiscard]] platform::Result<vxrclient::Holder> NewHolderForPage(const platform::Context& ctx,
                                                                   std::string_view browserAddress,
                                                                   std::string_view targetId);

// A session on the tab targetId of browser: on the tab's own page connection when the browser
// is reached at browserAddress (NewHolderForPage), or, without an address (a browser on a pipe,
// which has one connection only), attached over browser's connection.
[[nodiscard]] platform::Result<vxrclient::Holder> OpenTabSession(const platform::Context& ctx,
                                                                 const vxrclient::Holder& browser,
                                                                 std::string_view browserAddress,
                                                                 std::string_view targetId);

}  // namespace tavrel::encoder::browser

#endif  // TAVREL_ENCODER_BROWSER_PAGE_ADDRESS_H_
