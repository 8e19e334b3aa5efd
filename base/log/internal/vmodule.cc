/*
 * Parses the text of a vmodule setting into patterns, prints patterns back as text and decides
 * whether a pattern applies to a source file. parseVModule works out literal and full once for
 * each entry, and modulePat::match then relies on those flags to choose which name to compare and
 * whether plain equality is enough. The names come from fullName, whose result baseName shortens.
 */
#include "base/log/internal/vmodule.h"

#include "base/internal/parse.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace tavrel::base::log::internal {
namespace {

constexpr std::string_view kSyntaxError = "syntax error: expect comma-separated list of filename=N";

}  // namespace

bool isLiteral(std::string_view pattern) {
  return pattern.find_first_of("\\*?[]") == std::string_view::npos;
}

bool isFull(std::string_view pattern) { return pattern.find('/') != std::string_view::npos; }

// Greedy matching that remembers only the last "*": when a later byte fails, that star takes one
// more byte and matching resumes after it. An earlier star never needs to take more, because the
// last one can absorb whatever it would have, so the work is at most the product of the lengths.
bool filepathMatchCPPCompatible(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    // The star is tested before the byte comparison: a "*" in name would otherwise use up the
    // pattern's "*" as an ordinary byte, and "*" would fail against "*x".
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      // With "a*b" against "acb", the star is noted at starN 1, "b" fails on "c", and matching
      // resumes with "b" at n = 2, where it succeeds.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool modulePat::match(std::string_view fullName, std::string_view baseName) const {
  const std::string_view name = full ? fullName : baseName;
  return literal ? name == pattern : filepathMatchCPPCompatible(pattern, name);
}

platform::Result<std::vector<modulePat>> parseVModule(std::string_view text) {
  std::vector<modulePat> patterns;
  for (std::string_view piece : platform::text::Split(text, ',')) {
    if (piece.empty()) continue;
    const std::vector<std::string_view> parts = platform::text::Split(piece, '=');
    // Exactly one "=" is allowed: "a=1=2" gives three parts and fails, and the entries before it
    // are dropped with it.
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
      return platform::Error::New(std::string(kSyntaxError));
    }
    const base::internal::Parsed<int64_t> level = base::internal::ParseInt(parts[1], 10, 64);
    if (level.error) return platform::Error::New(std::string(kSyntaxError));
    patterns.push_back({.pattern = std::string(parts[0]),
                        .literal = isLiteral(parts[0]),
                        .full = isFull(parts[0]),
                        .level = static_cast<int32_t>(level.value)});
  }
  return patterns;
}

std::string formatVModule(std::span<const modulePat> patterns) {
  std::string text;
  for (const modulePat& p : patterns) {
    if (!text.empty()) text += ',';
    text += platform::Sprintf("%s=%d", p.pattern, p.level);
  }
  return text;
}

std::string fullName(std::string_view path) {
  constexpr std::string_view kExtension = ".cc";
  if (path.ends_with(kExtension)) path.remove_suffix(kExtension.size());
  return "tavrel3/" + std::string(path);
}

// The result is a view into fullName, so the string behind it must outlive the result.
std::string_view baseName(std::string_view fullName) {
  const size_t slash = fullName.rfind('/');
  return slash == std::string_view::npos ? fullName : fullName.substr(slash + 1);
}

}  // namespace tavrel::base::log::internal
