// The per-file verbosity patterns of vmodule and the glob they are matched with.
//
// A pattern applies to a source file by its full name ("tavrel3/" and the repository-relative
// path without ".cc") when it contains "/", by its base name (the full name's last element)
// otherwise. Pure functions and immutable values: safe to use from any thread.
#ifndef TAVREL_BASE_LOG_INTERNAL_VMODULE_H_
#define TAVREL_BASE_LOG_INTERNAL_VMODULE_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tavrel::base::log::internal {

// Whether pattern has none of the glob's characters: backslash, "*", "?", "[" and "]".
bool isLiteral(std::string_view pattern);

// Whether pattern is matched against the full name: it contains "/".
bool isFull(std::string_view pattern);

// Whether name matches pattern as a whole, byte for byte and case-sensitively: "*" matches any
// run of bytes ("/" included), "?" exactly one byte, every other byte itself. Takes time
// proportional to the product of the lengths at worst.
bool filepathMatchCPPCompatible(std::string_view pattern, std::string_view name);

// One entry of vmodule: pattern=level.
struct modulePat {
  std::string pattern;
  bool literal = false;
  bool full = false;
  int32_t level = 0;

  // Whether this pattern applies to the file with the given full name and base name.
  bool match(std::string_view fullName, std::string_view baseName) const;
};

// The text of a vmodule setting, "pattern=N" entries separated by commas, as patterns; fails
// with "syntax error: expect comma-separated list of filename=N". Empty pieces are skipped, so
// "" and "," give no patterns.
[[nodiscard]] platform::Result<std::vector<modulePat>> parseVModule(std::string_view text);

// The patterns as "pattern=N" joined with commas, in order.
std::string formatVModule(std::span<const modulePat> patterns);

// The full name of the source file at path ("base/log/x.cc" gives "tavrel3/base/log/x").
std::string fullName(std::string_view path);

// The last element of a full name: what follows its last "/", all of it without one.
std::string_view baseName(std::string_view fullName);

}  // namespace tavrel::base::log::internal

#endif  // TAVREL_BASE_LOG_INTERNAL_VMODULE_H_
