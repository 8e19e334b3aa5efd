// A text cut into its lines, for tests that look at multi-line output line by line. Pure.
#ifndef TAVREL_TESTS_SUPPORT_TEXT_LINES_H_
#define TAVREL_TESTS_SUPPORT_TEXT_LINES_H_

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::testsupport {

// The lines of text without their newlines; a text ending in a newline has no empty last line,
// so "a\n\n" gives "a" and "".
inline std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_TEXT_LINES_H_
