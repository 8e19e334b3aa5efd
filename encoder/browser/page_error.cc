/*
 * Cuts a page exception down to the one line worth showing in a message.
 */
#include "encoder/browser/page_error.h"

#include <string_view>

namespace tavrel::encoder::browser {

std::string PageFailureText(const platform::vxr::ExceptionDetails& exception) {
  std::string_view text = exception.exception && exception.exception->description
                              ? *exception.exception->description
                              : exception.text;
  // Without a newline, find gives npos and the whole text stays.
  text = text.substr(0, text.find('\n'));
  // Only a leading "Error: " (7 characters) goes; "TypeError: " keeps its kind.
  if (text.starts_with("Error: ")) text.remove_prefix(7);
  return std::string(text);
}

}  // namespace tavrel::encoder::browser
