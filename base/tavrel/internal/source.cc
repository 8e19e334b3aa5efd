/*
 * Captures a thread's number and return addresses cheaply, and leaves the naming of frames to
 * Text, which builds the full stack text anew on each call.
 */
#include "base/tavrel/internal/source.h"

#include <algorithm>

#include "platform/os/thread_number.h"
#include "platform/stack/stack_text.h"
#include "platform/text/format.h"

namespace tavrel::base::tavrel::internal {

Source Source::Capture() {
  Source s;
  s.thread_ = platform::os::ThreadNumber();
  s.returnAddresses_ = platform::stack::ThreadStackTextAddresses();
  // The first two lie in Capture and in its caller.
  const size_t own = std::min<size_t>(2, s.returnAddresses_.size());
  // A stack with fewer than two addresses is simply emptied.
  s.returnAddresses_.erase(s.returnAddresses_.begin(), s.returnAddresses_.begin() + own);
  return s;
}

std::string Source::Text() const {
  std::string text = platform::Sprintf("thread %d [running]:\n", thread_);
  platform::stack::AppendFrameLines(returnAddresses_, text);
  text += '\n';
  return text;
}

}  // namespace tavrel::base::tavrel::internal
