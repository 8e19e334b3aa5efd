#include "base/internal/panic.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <typeinfo>

#include "platform/stack/qualified_name.h"
#include "platform/stack/stack_text.h"
#include "platform/stack/throw_stack.h"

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

void runExitFunction() {
  if (void (*fn)() = exitFunction.exchange(nullptr)) fn();
}

// "std::runtime_error: boom" for a std::exception, the bare type name for anything else.
std::string exceptionText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return platform::stack::Demangled(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? platform::stack::Demangled(type->name()) : "unknown exception";
  }
}

// Room for the stack text: about six hundred frames; a deeper stack is cut.
constexpr size_t kStackTextRoom = 64 * 1024;

}  // namespace

void SetPanicExitFunction(void (*fn)()) { exitFunction.store(fn); }

void Panic(std::string_view message) {
  runExitFunction();
  writeStandardError("panic: " + std::string(message) + "\n\n");
  std::string stack(kStackTextRoom, '\0');
  stack.resize(platform::stack::ThreadStackText(stack));
  writeStandardError(stack);
  ::_exit(2);
}

void PanicOnException(const std::exception_ptr& failure) {
  const std::string message = exceptionText(failure);
  const std::string stack = platform::stack::ThrownStackText(failure);
  if (stack.empty()) Panic(message);
  runExitFunction();
  writeStandardError("panic: " + message + "\n\n" + stack);
  ::_exit(2);
}

}  // namespace tavrel::base::internal
