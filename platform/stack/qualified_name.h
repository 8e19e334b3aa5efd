// Fully qualified function names of frames: the package's import path, ".", and the function's
// name inside the package.
//
// A package is a directory of the repository; its import path is "tavrel3/" followed by the
// directory ("tavrel3/base/flag"), except the program's own package encoder/, whose import path
// is "main". The function's name comes from the demangled symbol without namespaces, argument
// lists and template arguments: a method reads "Type.Method", a lambda its enclosing function
// followed by ".func1", ".func2", ... (the compiler numbers a function's lambdas in source
// order), a package's start-up routine (the namespace-scope function StartUp, or the compiler's
// static initialiser of a file and the initialisation function that it calls) "init". Scopes whose
// names are all lower-case letters, digits and underscores, and anonymous namespaces, count as
// namespaces: the repository's namespaces are named so, and its type names carry a capital letter.
// All functions are safe to call from any thread; QualifiedFunctionNames reads the executable's
// debug information on first use.
#ifndef TAVREL_PLATFORM_STACK_QUALIFIED_NAME_H_
#define TAVREL_PLATFORM_STACK_QUALIFIED_NAME_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stack/stack.h"

namespace tavrel::platform::stack {

// symbol demangled ("std::runtime_error" for the type name "St13runtime_error"), or symbol as it
// stands when it is not mangled or the run time's demangler cannot read it.
std::string Demangled(std::string_view symbol);

// Whether file, a source path as the debug information records it, is one of the repository's:
// relative to its root. Code built elsewhere has absolute paths ("/usr/include/c++/12/functional")
// or paths relative to its own build ("../csu/libc-start.c", "./nptl/pthread_create.c").
bool IsRepositoryPath(std::string_view file);

// The import path of the package that holds file, a repository-relative source path:
// "tavrel3/log" for "log/log.cc", "main" for "encoder/driver.cc". A path outside the
// repository (see IsRepositoryPath) gives its directory as it stands; an empty path gives the
// empty text.
std::string ImportPathOf(std::string_view file);

// The function's name inside its package, from a symbol as the debug information records it
// (mangled or plain): "FlagSet.install", "declare.func2", "init". Empty when symbol is.
std::string FunctionPartOf(std::string_view symbol);

// ImportPathOf(position.file) + "." + FunctionPartOf(position.function); only the function
// part when the import path is empty; empty when the symbol is.
std::string QualifiedFunctionName(const SourcePosition& position);

// The qualified names of frames as Symbolize gives them, innermost first. A call inlined from a
// function without linkage (a lambda, code in an anonymous namespace) has only a bare name in the
// frame, and some symbols (a generic lambda's) are beyond the run time's demangler: these are
// named from the declarations in the executable's debug information (internal/debug_names.h),
// so that a lambda is named after the function that defines it, with its number, wherever it
// was inlined ("declare.func2", not the std::function or std::call_once code that runs it). A
// lambda the debug information does not cover is named after the nearest enclosing frame of the
// repository's own code, with an unknown number: "F.func?".
std::vector<std::string> QualifiedFunctionNames(std::span<const Frame> frames);

}  // namespace tavrel::platform::stack

#endif  // TAVREL_PLATFORM_STACK_QUALIFIED_NAME_H_
