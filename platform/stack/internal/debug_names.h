// The C++ names of the functions at a code address, from the executable's debug information.
//
// A name is written as the demangler writes a symbol's, without argument types: the enclosing
// namespaces, types and functions, each followed by "::", then the function with "()":
// "tavrel::encoder::declare()::{lambda()#1}::operator()()". A lambda is "{lambda()#N}", N its
// place among the lambdas of its enclosing function (or type or namespace) in the order of the
// source, as the compiler numbers them; a function's scope is the function as declared, so a
// lambda inlined into other code is still named after the function that defines it. The debug
// information is read on first use and kept. Safe to call from any thread.
#ifndef TAVREL_PLATFORM_STACK_INTERNAL_DEBUG_NAMES_H_
#define TAVREL_PLATFORM_STACK_INTERNAL_DEBUG_NAMES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::platform::stack::internal {

// The names of the frames at pc, a code address of this process, innermost first: the calls
// inlined at pc, then the function that holds it, as Symbolize gives the frames. Empty when pc
// lies outside the executable or its debug information does not cover pc.
std::vector<std::string> FunctionNamesAt(uintptr_t pc);

}  // namespace tavrel::platform::stack::internal

#endif  // TAVREL_PLATFORM_STACK_INTERNAL_DEBUG_NAMES_H_
