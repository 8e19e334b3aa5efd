#include "base/tavrel/internal/source.h"

#include "platform/stack/stack.h"
#include "platform/text/format.h"

namespace tavrel::base::tavrel::internal {

Source Source::Capture() {
  Source s;
  s.pcs_ = platform::stack::CallerPCs(2);
  return s;
}

std::string Source::Text() const {
  std::string text;
  for (const platform::stack::Frame& f : platform::stack::Symbolize(pcs_)) {
    text += platform::Sprintf("%s(...)\n\t%s:%d\n", f.position.function, f.position.file,
                              f.position.line);
  }
  return text;
}

}  // namespace tavrel::base::tavrel::internal
