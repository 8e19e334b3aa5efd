/*
 * Checks which part of a page exception ends up in the message, for exceptions with a description
 * and without one.
 */
#include "encoder/browser/page_error.h"

#include <gtest/gtest.h>

namespace tavrel::encoder::browser {
namespace {

using platform::vxr::ExceptionDetails;
using platform::vxr::RemoteObject;

TEST(PageFailureTextTest, TheFirstLineOfTheDescriptionWithoutErrorOrTheText) {
  // The first two cases carry both a text and a description, so a result of "Uncaught" would mean
  // the wrong one was taken. Their descriptions go on with a stack line that must be cut off. The
  // last has no exception object, which leaves the text as the only source.
  const struct {
    const char* name;
    ExceptionDetails exception;
    std::string want;
  } cases[] = {
      {"the page's own error",
       {"Uncaught", RemoteObject{.type = "object",
                                 .objectId = {},
                                 .description = "Error: the encoder refused 8x8: no\n    at f",
                                 .value = {}}},
       "the encoder refused 8x8: no"},
      {"another error",
       {"Uncaught", RemoteObject{.type = "object",
                                 .objectId = {},
                                 .description = "TypeError: x is not a function\n    at g",
                                 .value = {}}},
       "TypeError: x is not a function"},
      {"no description", {"Uncaught (in promise) 7", std::nullopt}, "Uncaught (in promise) 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PageFailureText(c.exception), c.want);
  }
}

}  // namespace
}  // namespace tavrel::encoder::browser
