#include "base/internal/panic.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string>

#include "platform/stack/qualified_name.h"
#include "platform/stack/stack.h"
#include "platform/text/format.h"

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

// The calling thread's stack from the caller of Panic on: per frame its qualified name, then
// tab-indented its source position and the pc's offset in its function. Until the platform
// offers the one stack text of a thread, this is written here.
[[gnu::noinline]] std::string stackText() {
  const std::vector<uintptr_t> pcs = platform::stack::CallerPCs(2);
  std::string text = platform::Sprintf("thread %d [running]:\n", static_cast<int>(::gettid()));
  const std::vector<platform::stack::Frame> frames = platform::stack::Symbolize(pcs);
  const std::vector<std::string> names = platform::stack::QualifiedFunctionNames(frames);
  for (size_t i = 0; i < frames.size(); ++i) {
    const platform::stack::Frame& frame = frames[i];
    text += names[i] + "(...)\n";
    const uintptr_t offset = frame.entry != 0 ? frame.pc - frame.entry : 0;
    char hex[2 * sizeof offset];
    const char* end = std::to_chars(hex, hex + sizeof hex, offset, 16).ptr;
    text += platform::Sprintf("\t%s:%d +0x%s\n", frame.position.file, frame.position.line,
                              std::string_view(hex, end - hex));
  }
  return text + "\n";
}

}  // namespace

void SetPanicExitFunction(void (*fn)()) { exitFunction.store(fn); }

void Panic(std::string_view message) {
  if (void (*fn)() = exitFunction.exchange(nullptr)) fn();
  writeStandardError("panic: " + std::string(message) + "\n\n" + stackText());
  ::_exit(2);
}

}  // namespace tavrel::base::internal
