// The text of a failure that a call into the page ended with.
//
// A pure function; safe to call from any thread.
#ifndef TAVREL_ENCODER_BROWSER_PAGE_ERROR_H_
#define TAVREL_ENCODER_BROWSER_PAGE_ERROR_H_

#include <string>

#include "platform/vxr/client.h"

namespace tavrel::encoder::browser {

// Why the page's call failed, from its exception: the first line of the exception's description
// (which goes on with the stack), without the "Error: " of the page's own errors; the
// exception's text when it has no description.
std::string PageFailureText(const platform::vxr::ExceptionDetails& exception);

}  // namespace tavrel::encoder::browser

#endif  // TAVREL_ENCODER_BROWSER_PAGE_ERROR_H_
