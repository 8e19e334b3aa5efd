// How a declaration reaches a set: declareFlag names the caller and builds the Flag, install
// adds it or ends the process. Start-up thread only, as every declaration.
#ifndef TAVREL_BASE_FLAG_INTERNAL_DECLARE_H_
#define TAVREL_BASE_FLAG_INTERNAL_DECLARE_H_

#include <string_view>

#include "base/flag/flag.h"

namespace tavrel::base::flag {

// Declares value under name in set, attributed to the code three frames up: declareFlag is
// frame 1, the public declaring operation frame 2, and its caller frame 3. So call it directly
// from a function that its users call directly.
void declareFlag(FlagSet& set, Value& value, std::string_view name, std::string_view usage);

// Maps flag.Name to flag in set, creating set.formal first when it is absent. When the name is
// already there, and set is not CommandLine or the pair (name, flag's import path) is not
// ("v", "main") or ("version", "main"), writes "<set name> flag redefined: <name> first defined
// at: <earlier import path, quoted> redefined at: <this one, quoted>" and a line feed to
// set.Output() and ends the process with the same text (base/internal/panic.h).
void install(FlagSet& set, Flag flag);

}  // namespace tavrel::base::flag

#endif  // TAVREL_BASE_FLAG_INTERNAL_DECLARE_H_
