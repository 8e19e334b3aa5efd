// The naming rules of ImportPath and FunctionName over the qualified names of captured frames,
// apart from the stack walk. Pure functions, safe to call from any thread once the demangler has
// started.
#ifndef TAVREL_BASE_IMPORTPATH_INTERNAL_NAMING_H_
#define TAVREL_BASE_IMPORTPATH_INTERNAL_NAMING_H_

#include <span>
#include <string>
#include <string_view>

namespace tavrel::base::importpath::internal {

// The answer when no caller can be found.
inline constexpr std::string_view kUnknown = "???";

// Whether the ".init" at byte index of name marks a package initialiser: it ends the name, or
// is followed by ".ializers", or by "." or U+00B7 and nothing but decimal digits of any script.
// REQUIRES: name has ".init" at index.
bool isInitFunction(std::string_view name, size_t index);

// Whether name is in the alternative compiler's form: a mangled package path, a name ending in
// "..import", or the main initialiser's symbol.
bool isAltCompilerName(std::string_view name);

// The import path in an alternative compiler's name: "main" for the main initialiser, else the
// demangled name up to its first ".".
std::string altCompilerImportPath(std::string_view name);

// The name that ImportPath and FunctionName work on, from the qualified names of the captured
// frames (at most five, the asked-for frame first): the first one, or, when that holds no "/",
// the first later one in the alternative compiler's form. kUnknown when frames is empty or the
// name found is (a frame whose function is not known).
std::string callerName(std::span<const std::string> frames);

// ImportPath's answer for name, a caller's name from callerName.
std::string importPathOfName(std::string_view name);

// FunctionName's answer for name, a caller's name from callerName.
std::string functionNameOfName(std::string_view name);

}  // namespace tavrel::base::importpath::internal

#endif  // TAVREL_BASE_IMPORTPATH_INTERNAL_NAMING_H_
