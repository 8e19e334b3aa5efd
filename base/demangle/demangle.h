// Package paths in the alternative compiler's symbol mangling, turned back into import paths.
//
// The mangling has three versions, told apart by how the repository prefix "tavrel3/" reads:
// "tavrel3_1..." in version 3 (escapes "_" plus a code character, or "_x", "_u", "_U" plus two,
// four or eight hexadecimal digits), "tavrel3..z2f..." in version 2 (escapes "..z", "..u", "..U"
// plus two, four or eight hexadecimal digits) and "tavrel3_..." in version 1 (every "/" became
// "_"). Malformed input is never an error: it is given back unchanged. StartUp fills the escape
// table of version 3 once, before anything else runs; afterwards every function is pure and
// safe to call from any thread.
#ifndef TAVREL_BASE_DEMANGLE_DEMANGLE_H_
#define TAVREL_BASE_DEMANGLE_DEMANGLE_H_

#include <string>
#include <string_view>

namespace tavrel::base::demangle {

// The package's start-up: fills the escape table. Idempotent; runs on the start-up thread.
void StartUp();

// Whether name begins with "tavrel3_1", "tavrel3..z2f" or "tavrel3_".
bool HasMangledPackagePath(std::string_view name);

// name demangled by the version that its prefix shows: V3Demangle for "tavrel3_1", V2Demangle
// for "tavrel3..z2f", V1Demangle otherwise.
std::string DemanglePackagePath(std::string_view name);

// Every "_" of name replaced by "/".
std::string V1Demangle(std::string_view name);

// Version 2: escapes decoded to UTF-8, every other byte taken as the code point of its value
// (bytes from 0x80 up become two UTF-8 bytes). An escape that gives U+FFFD, or whose digits do
// not parse, makes the whole of name come back unchanged.
std::string V2Demangle(std::string_view name);

// Version 3: escapes decoded, other bytes copied as they are (bytes from 0x80 up too). A "_" at
// the end, one before a character that is not a code, or a hexadecimal escape with bad or too
// few digits makes the whole of name come back unchanged. REQUIRES: StartUp has run.
std::string V3Demangle(std::string_view name);

}  // namespace tavrel::base::demangle

#endif  // TAVREL_BASE_DEMANGLE_DEMANGLE_H_
