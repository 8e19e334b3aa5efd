#include "base/stackdump/stackdump.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/stackdump/internal/stackdump.h"
#include "platform/stack/stack.h"
#include "platform/stack/stack_text.h"

namespace tavrel::base::stackdump {
namespace {

std::atomic<int> frameSkip{0};  // written once by StartUp, before or under the once flag
std::once_flag startedUp;

}  // namespace

namespace internal {

std::string pruneFrames(int n, std::string text) {
  const size_t firstLineEnd = text.find('\n');
  if (firstLineEnd == std::string::npos) return text;
  const size_t kept = firstLineEnd + 1;
  size_t position = kept;
  for (int removed = 0; removed < 2 * n && position < text.size(); ++removed) {
    const size_t end = text.find('\n', position);
    position = end == std::string::npos ? text.size() : end + 1;
    if (position < text.size() && text[position] == '\n') break;  // the blank line stays
  }
  text.erase(kept, position - kept);
  return text;
}

int captureFrameSkip() { return frameSkip.load(std::memory_order_relaxed); }

// Both lists share the frames above this one; the text's list may hold the routine's own frame
// before this one's.
[[gnu::noinline]] int frameSkipFor(std::vector<uintptr_t> (*textAddresses)()) {
  const std::vector<uintptr_t> text = textAddresses();
  const std::vector<uintptr_t> here = CallerPC(0);  // here[0] lies in this function
  if (here.empty() || text.size() < here.size() || text.size() > here.size() + 1) return 0;
  const size_t extra = text.size() - here.size();
  return std::equal(here.begin() + 1, here.end(), text.begin() + extra + 1) ? extra : 0;
}

}  // namespace internal

void StartUp() {
  std::call_once(startedUp, [] {
    frameSkip.store(internal::frameSkipFor(platform::stack::ThreadStackTextAddresses),
                    std::memory_order_relaxed);
  });
}

// Every capture call stays out of line: the counts start at its own frame.

[[gnu::noinline]] std::vector<uintptr_t> CallerPC(int skip) {
  std::vector<uintptr_t> pcs(256);
  for (;;) {
    // skip + 1: this function's frame too.
    const size_t n = platform::stack::ReturnAddresses(skip + 1, pcs);
    if (n < pcs.size()) {
      pcs.resize(n);
      return pcs;
    }
    pcs.resize(2 * pcs.size());
  }
}

[[gnu::noinline]] std::string CallerText(int skip) {
  StartUp();
  std::string text(1024, '\0');
  for (;;) {
    const size_t n = platform::stack::ThreadStackText(text);
    if (n < text.size()) {
      text.resize(n);
      break;
    }
    text.resize(2 * text.size());
  }
  // + 1: this function's frame.
  return internal::pruneFrames(skip + internal::captureFrameSkip() + 1, std::move(text));
}

[[gnu::noinline]] ArgStack CallerWithArgs(int skip) {
  std::string text = CallerText(skip + 1);
  return ArgStack{std::move(text), CallerPC(skip + 1)};
}

[[gnu::noinline]] Stack Caller(int skip) { return Stack{CallerPC(skip + 1)}; }

}  // namespace tavrel::base::stackdump
