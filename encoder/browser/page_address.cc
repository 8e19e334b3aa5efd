/*
 * Derives a tab's own WebSocket address from the browser's and opens a session on it. With no
 * browser address, the session is attached over the connection the caller already holds, and
 * nothing is parsed or dialed here.
 */
#include "encoder/browser/page_address.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/text/format.h"

namespace tavrel::encoder::browser {

using platform::Error;
using platform::Result;

Result<std::string> BrowserWSToPageWS(std::string_view browserAddress, std::string_view targetId) {
  auto parsed = boost::urls::parse_uri_reference(browserAddress);
  if (parsed.has_error()) {
    return Error::New(platform::Sprintf("parse %q: %s", browserAddress, parsed.error().message()));
  }
  // The parse result only refers to the text of browserAddress; the url holds its own copy, so its
  // path can be changed.
  boost::urls::url address(*parsed);
  // set_path escapes what a path may not hold: the id "odd id?#" becomes "odd%20id%3F%23" and
  // cannot start a query or fragment.
  address.set_path("/devtools/page/" + std::string(targetId));
  return std::string(address.buffer());
}

Result<vxrclient::Holder> NewHolderForPage(const platform::Context& ctx,
                                           std::string_view browserAddress,
                                           std::string_view targetId) {
  Result<std::string> address = BrowserWSToPageWS(browserAddress, targetId);
  if (!address.ok()) return address.error();
  return vxrclient::NewHolder(ctx, *address);
}

Result<vxrclient::Holder> OpenTabSession(const platform::Context& ctx,
                                         const vxrclient::Holder& browser,
                                         std::string_view browserAddress,
                                         std::string_view targetId) {
  if (browserAddress.empty()) return browser.AttachToTarget(ctx, targetId);
  return NewHolderForPage(ctx, browserAddress, targetId);
}

}  // namespace tavrel::encoder::browser
