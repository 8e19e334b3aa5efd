#include "base/demangle/demangle.h"

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "base/demangle/internal/runes.h"

namespace tavrel::base::demangle {
namespace {

constexpr std::string_view kV3Prefix = "tavrel3_1";
constexpr std::string_view kV2Prefix = "tavrel3..z2f";
constexpr std::string_view kV1Prefix = "tavrel3_";
constexpr size_t kStackBufferSize = 32;

// Version 3's escapes: the character that follows "_" to the one it stands for; 0 where none.
// Filled by StartUp, read-only afterwards.
std::array<char, 128> escapes{};

// The character that code stands for after "_", or 0.
char escaped(char code) {
  const auto index = static_cast<unsigned char>(code);
  return index < escapes.size() ? escapes[index] : 0;
}

// The number of hexadecimal digits that follow "_" and code, or 0 when code starts no
// hexadecimal escape.
size_t hexDigitCount(char code) {
  switch (code) {
    case 'x':
      return 2;
    case 'u':
      return 4;
    case 'U':
      return 8;
    default:
      return 0;
  }
}

// Version 3 written to out, which has room for name.size() bytes; the output's length, or
// nullopt when name must come back unchanged.
std::optional<size_t> v3DemangleInto(std::string_view name, char* out) {
  size_t length = 0;
  size_t i = 0;
  while (i < name.size()) {
    if (name[i] != '_') {
      out[length++] = name[i++];
      continue;
    }
    if (i + 1 == name.size()) return std::nullopt;
    const char code = name[i + 1];
    if (const char c = escaped(code)) {
      out[length++] = c;
      i += 2;
      continue;
    }
    const size_t digits = hexDigitCount(code);
    if (digits == 0 || name.size() - (i + 2) < digits) return std::nullopt;
    const std::optional<int32_t> rune = internal::parseHexRune(name.substr(i + 2, digits));
    if (!rune) return std::nullopt;
    length += internal::encodeRune(*rune, out + length);
    i += 2 + digits;
  }
  return length;
}

// The length of the version-2 escape at name[i] ("..z2f", "..u00e9", "..U0001f600"), or 0.
size_t v2EscapeLength(std::string_view name, size_t i) {
  if (name.size() - i < 3 || name[i] != '.' || name[i + 1] != '.') return 0;
  const char kind = name[i + 2];
  const size_t digits = kind == 'z' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
  if (digits == 0 || name.size() - (i + 3) < digits) return 0;
  return 3 + digits;
}

}  // namespace

void StartUp() {
  static constexpr std::pair<char, char> kTable[] = {
      {'_', '_'}, {'0', '.'}, {'1', '/'}, {'2', '*'}, {'3', ','}, {'4', '{'}, {'5', '}'},
      {'6', '['}, {'7', ']'}, {'8', '('}, {'9', ')'}, {'a', '"'}, {'b', ' '}, {'c', ';'},
  };
  for (const auto& [code, stands] : kTable) escapes[static_cast<unsigned char>(code)] = stands;
}

bool HasMangledPackagePath(std::string_view name) {
  return name.starts_with(kV3Prefix) || name.starts_with(kV2Prefix) || name.starts_with(kV1Prefix);
}

std::string DemanglePackagePath(std::string_view name) {
  if (name.starts_with(kV3Prefix)) return V3Demangle(name);
  if (name.starts_with(kV2Prefix)) return V2Demangle(name);
  return V1Demangle(name);
}

std::string V1Demangle(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '_') c = '/';
  }
  return out;
}

std::string V2Demangle(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  char encoded[4];
  size_t i = 0;
  while (i < name.size()) {
    int32_t rune = static_cast<unsigned char>(name[i]);
    size_t consumed = 1;
    if (const size_t escape = v2EscapeLength(name, i)) {
      rune = internal::hexDigitsToRune(name.substr(i + 3, escape - 3));
      if (rune == internal::kReplacementChar) return std::string(name);
      consumed = escape;
    }
    out.append(encoded, internal::encodeRune(rune, encoded));
    i += consumed;
  }
  return out;
}

std::string V3Demangle(std::string_view name) {
  if (name.find('_') == std::string_view::npos) return std::string(name);
  char onStack[kStackBufferSize];
  std::unique_ptr<char[]> onHeap;
  char* buffer = onStack;
  if (name.size() > kStackBufferSize) {
    onHeap = std::make_unique_for_overwrite<char[]>(name.size());
    buffer = onHeap.get();
  }
  const std::optional<size_t> length = v3DemangleInto(name, buffer);
  return length ? std::string(buffer, *length) : std::string(name);
}

}  // namespace tavrel::base::demangle
