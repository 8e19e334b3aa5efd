// The fully qualified name of a function, as stack texts show it.
//
// Every stack text of the system names its functions through this one function, so that all of
// them agree. Pure; safe to call from any thread.
#ifndef TAVREL_PLATFORM_STACK_QUALIFIED_NAME_H_
#define TAVREL_PLATFORM_STACK_QUALIFIED_NAME_H_

#include <string>

#include "platform/stack/stack.h"

namespace tavrel::platform::stack {

// The name of the function at position: position.file is the repository-relative source path,
// position.function the symbol as the debug information records it. Empty when the symbol is.
std::string QualifiedFunctionName(const SourcePosition& position);

}  // namespace tavrel::platform::stack

#endif  // TAVREL_PLATFORM_STACK_QUALIFIED_NAME_H_
