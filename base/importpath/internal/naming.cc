/*
 * Turns the qualified names of captured frames into an import path and a function name. callerName
 * picks the one name to go by, and importPathOfName or functionNameOfName then works on it. Both
 * first ask isAltCompilerName, because a mangled name has to be demangled before its dots can be
 * used for cutting. For other names, isInitFunction tells a package initialiser from names that
 * merely contain ".init".
 */
#include "base/importpath/internal/naming.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/demangle/demangle.h"
#include "base/importpath/importpath.h"

namespace tavrel::base::importpath::internal {
namespace {

constexpr std::string_view kInit = ".init";
// Compared with what follows ".init", so the full ending it matches is ".init.ializers".
constexpr std::string_view kOldInitialiserSuffix = ".ializers";
constexpr std::string_view kImportSuffix = "..import";
constexpr char32_t kMiddleDot = 0x00B7;
// Neither a separator nor a decimal digit, so malformed UTF-8 makes isInitFunction answer false.
constexpr char32_t kReplacementChar = 0xFFFD;

// The decimal digits of Unicode 15.0 (general category Nd), as ranges of code points.
constexpr std::pair<char32_t, char32_t> kDecimalDigits[] = {
    {0x30, 0x39},       {0x660, 0x669},     {0x6F0, 0x6F9},     {0x7C0, 0x7C9},
    {0x966, 0x96F},     {0x9E6, 0x9EF},     {0xA66, 0xA6F},     {0xAE6, 0xAEF},
    {0xB66, 0xB6F},     {0xBE6, 0xBEF},     {0xC66, 0xC6F},     {0xCE6, 0xCEF},
    {0xD66, 0xD6F},     {0xDE6, 0xDEF},     {0xE50, 0xE59},     {0xED0, 0xED9},
    {0xF20, 0xF29},     {0x1040, 0x1049},   {0x1090, 0x1099},   {0x17E0, 0x17E9},
    {0x1810, 0x1819},   {0x1946, 0x194F},   {0x19D0, 0x19D9},   {0x1A80, 0x1A89},
    {0x1A90, 0x1A99},   {0x1B50, 0x1B59},   {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},
    {0x1C50, 0x1C59},   {0xA620, 0xA629},   {0xA8D0, 0xA8D9},   {0xA900, 0xA909},
    {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},   {0xAA50, 0xAA59},   {0xABF0, 0xABF9},
    {0xFF10, 0xFF19},   {0x104A0, 0x104A9}, {0x10D30, 0x10D39}, {0x11066, 0x1106F},
    {0x110F0, 0x110F9}, {0x11136, 0x1113F}, {0x111D0, 0x111D9}, {0x112F0, 0x112F9},
    {0x11450, 0x11459}, {0x114D0, 0x114D9}, {0x11650, 0x11659}, {0x116C0, 0x116C9},
    {0x11730, 0x11739}, {0x118E0, 0x118E9}, {0x11950, 0x11959}, {0x11C50, 0x11C59},
    {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x11F50, 0x11F59}, {0x16A60, 0x16A69},
    {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149},
    {0x1E2F0, 0x1E2F9}, {0x1E4F0, 0x1E4F9}, {0x1E950, 0x1E959}, {0x1FBF0, 0x1FBF9},
};

bool isDecimalDigit(char32_t c) {
  return std::any_of(std::begin(kDecimalDigits), std::end(kDecimalDigits),
                     [c](const auto& range) { return c >= range.first && c <= range.second; });
}

// Decodes the UTF-8 character at the start of text and removes it; a malformed one gives
// U+FFFD and removes one byte.
char32_t takeRune(std::string_view& text) {
  // text must not be empty; both calls in isInitFunction check that first.
  const auto lead = static_cast<unsigned char>(text[0]);
  // The top bits of the lead byte give the length: 0xC2 >> 5 is 6, so two bytes. A continuation
  // byte such as 0x80 matches no row and gives 0.
  const size_t length = lead < 0x80           ? 1
                        : (lead >> 5) == 0x6  ? 2
                        : (lead >> 4) == 0xE  ? 3
                        : (lead >> 3) == 0x1E ? 4
                                              : 0;
  if (length == 1) {
    text.remove_prefix(1);
    return lead;
  }
  if (length == 0 || text.size() < length) {
    text.remove_prefix(1);
    return kReplacementChar;
  }
  // Drops the length bits: the mask is 0x1F, 0x0F or 0x07 for two, three or four bytes. For C2 B7
  // this leaves 2, and the loop makes (2 << 6) | 0x37 = 0xB7, the middle dot.
  char32_t c = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) {
      text.remove_prefix(1);
      return kReplacementChar;
    }
    c = (c << 6) | (next & 0x3F);
  }
  // Indexed by length, the least value that needs that many bytes. It rejects overlong forms: C0
  // AE would decode to 0x2E, a ".", and pass as a separator.
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    text.remove_prefix(1);
    return kReplacementChar;
  }
  text.remove_prefix(length);
  return c;
}

}  // namespace

bool isInitFunction(std::string_view name, size_t index) {
  std::string_view rest = name.substr(index + kInit.size());
  if (rest.empty() || rest == kOldInitialiserSuffix) return true;
  const char32_t separator = takeRune(rest);
  if (separator != '.' && separator != kMiddleDot) return false;
  // An empty rest passes too, so "x.init." counts as an initialiser just as "x.init.12" does.
  while (!rest.empty()) {
    if (!isDecimalDigit(takeRune(rest))) return false;
  }
  return true;
}

bool isAltCompilerName(std::string_view name) {
  return demangle::HasMangledPackagePath(name) || name.ends_with(kImportSuffix) ||
         name == kMainInitialiserSymbol;
}

std::string altCompilerImportPath(std::string_view name) {
  if (name == kMainInitialiserSymbol) return "main";
  const std::string path = demangle::DemanglePackagePath(name);
  // The first dot cuts even inside the path, so a demangled "tavrel3/my.pkg/x.F" gives
  // "tavrel3/my". Without a dot, find returns npos and the whole path is kept.
  return path.substr(0, path.find('.'));
}

std::string callerName(std::span<const std::string> frames) {
  if (frames.empty()) return std::string(kUnknown);
  // An empty first name has no "/" either, so the later frames are searched for it as well.
  if (frames[0].find('/') == std::string::npos) {
    for (const std::string& frame : frames.subspan(1)) {
      if (isAltCompilerName(frame)) return frame;
    }
  }
  return frames[0].empty() ? std::string(kUnknown) : frames[0];
}

std::string importPathOfName(std::string_view name) {
  if (isAltCompilerName(name)) return altCompilerImportPath(name);
  // Checked before the last-dot cut, which would turn "tavrel3/base/flag.init.3" into
  // "tavrel3/base/flag.init". A look-alike such as "flag.initFlags" fails isInitFunction and goes
  // on to that cut.
  const size_t init = name.rfind(kInit);
  if (init != std::string_view::npos && isInitFunction(name, init)) {
    return std::string(name.substr(0, init));
  }
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(kUnknown);
  return std::string(name.substr(0, dot));
}

std::string functionNameOfName(std::string_view name) {
  std::string full;
  if (isAltCompilerName(name)) {
    full = name == kMainInitialiserSymbol ? "main" : demangle::DemanglePackagePath(name);
  } else {
    full = name;
  }
  std::string out;
  out.reserve(full.size());
  for (size_t i = 0; i < full.size(); ++i) {
    out += full[i];
    // Skips the second dot of a pair in a single pass, so the output is not scanned again: "a...b"
    // becomes "a..b", not "a.b".
    if (full[i] == '.' && i + 1 < full.size() && full[i + 1] == '.') ++i;
  }
  return out;
}

}  // namespace tavrel::base::importpath::internal
