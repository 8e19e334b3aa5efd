#include "platform/stack/qualified_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace tavrel::platform::stack {

// For now the demangled C++ name; a symbol that does not demangle stays as it is.
std::string QualifiedFunctionName(const SourcePosition& position) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(position.function.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : position.function;
}

}  // namespace tavrel::platform::stack
