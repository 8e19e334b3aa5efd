#include "base/internal/panic.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/stack/stack_text.h"

namespace tavrel::base::internal {
namespace {

std::atomic<void (*)()> exitFunction{nullptr};

// Writes all of text to standard error, as far as it takes it.
void writeStandardError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Room for the stack text: about six hundred frames; a deeper stack is cut.
constexpr size_t kStackTextRoom = 64 * 1024;

}  // namespace

void SetPanicExitFunction(void (*fn)()) { exitFunction.store(fn); }

void Panic(std::string_view message) {
  if (void (*fn)() = exitFunction.exchange(nullptr)) fn();
  writeStandardError("panic: " + std::string(message) + "\n\n");
  std::string stack(kStackTextRoom, '\0');
  stack.resize(platform::stack::ThreadStackText(stack));
  writeStandardError(stack);
  ::_exit(2);
}

}  // namespace tavrel::base::internal
