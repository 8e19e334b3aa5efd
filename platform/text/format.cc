#include "platform/text/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

namespace tavrel::platform {
namespace {

using Kind = FormatArg::Kind;

constexpr size_t kMaxWidth = 1000000;
constexpr char32_t kReplacement = 0xFFFD;

// One decoded UTF-8 sequence: its code point and byte length. An invalid byte is a sequence of
// length 1 that is not valid.
struct Rune {
  char32_t c;
  size_t len;
  bool valid;
};

// Decodes the sequence at the start of s, which is not empty. Overlong forms, surrogates and
// values above U+10FFFF are invalid, as are truncated sequences.
Rune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  const Rune invalid = {b0, 1, false};
  size_t len;
  char32_t c, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  if (s.size() < len) return invalid;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return invalid;
    c = c << 6 | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return invalid;
  return {c, len, true};
}

// The number of characters in s: bytes that do not continue a UTF-8 sequence.
size_t runeCount(std::string_view s) {
  return std::count_if(s.begin(), s.end(), [](char b) { return (b & 0xC0) != 0x80; });
}

void appendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Code points that are not printable, as sorted, disjoint, inclusive ranges: controls, spaces
// other than U+0020, line and paragraph separators, format characters, surrogates, private use,
// the noncharacters U+FDD0..U+FDEF and the unassigned planes. The noncharacters at the end of
// each plane are caught by isPrint itself.
constexpr struct {
  char32_t first, last;
} kNonPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},    {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
    {0x40000, 0xDFFFF}, {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool isPrint(char32_t c) {
  if (c < 0x7F) return c >= 0x20;
  if ((c & 0xFFFE) == 0xFFFE) return false;
  const auto* range = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), c,
                                       [](char32_t v, const auto& r) { return v < r.first; });
  return range == std::begin(kNonPrintable) || c > std::prev(range)->last;
}

// Appends prefix and the digits lowest hexadecimal digits of v.
void appendHex(std::string_view prefix, uint32_t v, int digits, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[v >> shift & 0xF];
}

// Appends one valid character, whose encoding is bytes, as it stands inside quote marks.
void appendEscaped(char32_t c, std::string_view bytes, char quote, std::string& out) {
  if (c == static_cast<unsigned char>(quote) || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
    return;
  }
  if (isPrint(c)) {
    out += bytes;
    return;
  }
  static constexpr std::string_view kControls = "\a\b\f\n\r\t\v", kLetters = "abfnrtv";
  if (c < 0x80) {
    if (const size_t i = kControls.find(static_cast<char>(c)); i != kControls.npos) {
      out += '\\';
      out += kLetters[i];
    } else {
      appendHex("\\x", c, 2, out);
    }
  } else if (c < 0x10000) {
    appendHex("\\u", c, 4, out);
  } else {
    appendHex("\\U", c, 8, out);
  }
}

void appendQuotedText(std::string_view text, char quote, std::string& out) {
  out += quote;
  while (!text.empty()) {
    const Rune r = decodeRune(text);
    if (r.valid) {
      appendEscaped(r.c, text.substr(0, r.len), quote, out);
    } else {
      appendHex("\\x", static_cast<unsigned char>(text[0]), 2, out);
    }
    text.remove_prefix(r.len);
  }
  out += quote;
}

template <class T>
void appendNumber(T v, std::string& out) {
  char buf[24];
  out.append(buf, std::to_chars(buf, std::end(buf), v).ptr);
}

// v / scale in decimal, the fraction without trailing zeros: (1500, 1000) gives "1.5". scale is
// a power of ten.
void appendScaled(uint64_t v, uint64_t scale, std::string& out) {
  appendNumber(v / scale, out);
  uint64_t fraction = v % scale;
  if (fraction == 0) return;
  out += '.';
  for (uint64_t digit = scale / 10; fraction != 0; digit /= 10) {
    out += static_cast<char>('0' + fraction / digit);
    fraction %= digit;
  }
}

// The shortest text that reads back as d, with an exponent when it is below -4 or above 5:
// "1.5", "0.0001", "123456", "1.234567e+06", "1e-05", "+Inf", "NaN".
void appendFloat(double d, std::string& out) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    char* end = std::to_chars(buf, std::end(buf), d, std::chars_format::scientific).ptr;
    const char* sign = std::find(buf, end, 'e') + 1;  // from_chars takes '-' but not '+'
    int exponent = 0;
    std::from_chars(sign + (*sign == '+'), end, exponent);
    if (exponent >= -4 && exponent < 6) {
      end = std::to_chars(buf, std::end(buf), d, std::chars_format::fixed).ptr;
    }
    out.append(buf, end);
  }
}

// The code point that an integer argument stands for; U+FFFD when it stands for none.
char32_t runeOf(const FormatArg& arg) {
  const uint64_t v = arg.kind() == Kind::kUint ? arg.uint_value()
                     : arg.int_value() < 0     ? UINT64_MAX
                                               : static_cast<uint64_t>(arg.int_value());
  const bool valid = v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
  return valid ? static_cast<char32_t>(v) : kReplacement;
}

// The verb families. Each appends the argument in its form and answers true, or answers false
// with nothing appended when the argument has no such form.

bool appendDecimal(const FormatArg& arg, std::string& out) {  // %d
  switch (arg.kind()) {
    case Kind::kInt:
    case Kind::kChar:
    case Kind::kDuration:
      appendNumber(arg.int_value(), out);
      return true;
    case Kind::kUint:
      appendNumber(arg.uint_value(), out);
      return true;
    default:
      return false;
  }
}

bool appendCharacter(const FormatArg& arg, std::string& out) {  // %c
  switch (arg.kind()) {
    case Kind::kChar:
      out += static_cast<char>(arg.int_value());
      return true;
    case Kind::kInt:
    case Kind::kUint:
      appendUtf8(runeOf(arg), out);
      return true;
    default:
      return false;
  }
}

bool appendText(const FormatArg& arg, std::string& out) {  // %s
  switch (arg.kind()) {
    case Kind::kText:
      out += arg.text();
      return true;
    case Kind::kChar:
      out += static_cast<char>(arg.int_value());
      return true;
    case Kind::kError:
      out += arg.error() ? std::string_view(arg.error().Text()) : "<nil>";
      return true;
    case Kind::kDuration:
      out += FormatDuration(std::chrono::nanoseconds(arg.int_value()));
      return true;
    case Kind::kStringer:
      out += arg.stringer_text();
      return true;
    default:
      return false;
  }
}

bool appendValue(const FormatArg& arg, std::string& out) {  // %v
  switch (arg.kind()) {
    case Kind::kInt:
    case Kind::kUint:
      return appendDecimal(arg, out);
    case Kind::kBool:
      out += arg.int_value() ? "true" : "false";
      return true;
    case Kind::kDouble:
      appendFloat(arg.double_value(), out);
      return true;
    default:
      return appendText(arg, out);
  }
}

bool appendQuoted(const FormatArg& arg, std::string& out) {  // %q
  switch (arg.kind()) {
    case Kind::kText:
      appendQuotedText(arg.text(), '"', out);
      return true;
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kChar: {
      std::string character;
      appendCharacter(arg, character);
      appendQuotedText(character, '\'', out);
      return true;
    }
    default: {
      std::string text;
      if (!appendText(arg, text)) return false;
      appendQuotedText(text, '"', out);
      return true;
    }
  }
}

std::string_view typeName(Kind kind) {
  switch (kind) {
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kChar:
      return "char";
    case Kind::kBool:
      return "bool";
    case Kind::kDouble:
      return "double";
    case Kind::kText:
      return "string";
    case Kind::kError:
      return "error";
    case Kind::kDuration:
      return "duration";
    case Kind::kStringer:
      return "value";
  }
  return "?";
}

// The argument as an inline diagnostic shows it: "int=1".
void appendTyped(const FormatArg& arg, std::string& out) {
  out += typeName(arg.kind());
  out += '=';
  appendValue(arg, out);
}

// One verb of the format text: flags, width and the verb character.
struct Verb {
  bool minus = false;     // pad on the right
  bool zero = false;      // pad with zeros on the left, after a number's sign
  size_t width = 0;       // in characters; 0 for none
  bool badWidth = false;  // the width was too large and is ignored
  std::string_view name;  // the verb character; empty when the format ended before it
};

// Parses the verb whose '%' is at format[i]; returns the index after it.
size_t parseVerb(std::string_view format, size_t i, Verb& verb) {
  for (++i; i < format.size() && (format[i] == '-' || format[i] == '0'); ++i) {
    (format[i] == '-' ? verb.minus : verb.zero) = true;
  }
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    verb.width = verb.width * 10 + (format[i] - '0');
    if (verb.width > kMaxWidth) verb.badWidth = true, verb.width = 0;
  }
  if (i < format.size()) {
    verb.name = format.substr(i, decodeRune(format.substr(i)).len);
    i += verb.name.size();
  }
  return i;
}

using Appender = bool (*)(const FormatArg&, std::string&);

Appender appenderFor(std::string_view name) {
  switch (name.size() == 1 ? name[0] : 0) {
    case 'd':
      return appendDecimal;
    case 'c':
      return appendCharacter;
    case 's':
      return appendText;
    case 'v':
      return appendValue;
    case 'q':
      return appendQuoted;
    default:
      return nullptr;
  }
}

// Pads what was appended to out since start to the verb's width.
void pad(const Verb& verb, bool number, size_t start, std::string& out) {
  const size_t length = runeCount(std::string_view(out).substr(start));
  if (length >= verb.width) return;
  const size_t fill = verb.width - length;
  if (verb.minus) {
    out.append(fill, ' ');
  } else if (verb.zero) {
    if (number && out[start] == '-') ++start;
    out.insert(start, fill, '0');
  } else {
    out.insert(start, fill, ' ');
  }
}

bool isNumber(const FormatArg& arg) {
  return arg.kind() == Kind::kInt || arg.kind() == Kind::kUint || arg.kind() == Kind::kDouble;
}

// The diagnostic for a verb without an argument, "%!d(MISSING)", or one that does not fit its
// argument, "%!d(string=x)".
void appendMisfit(std::string_view name, const FormatArg* arg, std::string& out) {
  out += "%!";
  out += name;
  out += '(';
  if (arg) {
    appendTyped(*arg, out);
  } else {
    out += "MISSING";
  }
  out += ')';
}

// Appends the verb filled with the next argument, or the diagnostic that takes its place.
void appendVerb(const Verb& verb, std::span<const FormatArg> args, size_t& next, std::string& out) {
  if (verb.badWidth) out += "%!(BADWIDTH)";
  if (verb.name.empty()) {
    out += "%!(NOVERB)";
  } else if (verb.name == "%") {
    out += '%';
  } else if (next == args.size()) {
    appendMisfit(verb.name, nullptr, out);
  } else {
    const FormatArg& arg = args[next++];
    const size_t start = out.size();
    const Appender append = appenderFor(verb.name);
    if (append && append(arg, out)) {
      pad(verb, verb.name == "d" || (verb.name == "v" && isNumber(arg)), start, out);
    } else {
      appendMisfit(verb.name, &arg, out);
    }
  }
}

}  // namespace

std::string Format(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 8 * args.size());
  AppendFormat(format, args, out);
  return out;
}

void AppendFormat(std::string_view format, std::span<const FormatArg> args, std::string& out) {
  size_t next = 0;
  for (size_t i = 0; i < format.size();) {
    const size_t percent = std::min(format.find('%', i), format.size());
    out += format.substr(i, percent - i);
    if (percent == format.size()) break;
    Verb verb;
    i = parseVerb(format, percent, verb);
    appendVerb(verb, args, next, out);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t i = next; i < args.size(); ++i) {
      if (i > next) out += ", ";
      appendTyped(args[i], out);
    }
    out += ')';
  }
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  constexpr uint64_t kMicrosecond = 1000, kMillisecond = 1000 * kMicrosecond,
                     kSecond = 1000 * kMillisecond, kMinute = 60 * kSecond, kHour = 60 * kMinute;
  if (d.count() == 0) return "0s";
  // The magnitude as unsigned, so that the most negative duration has one too.
  const uint64_t u = d.count() < 0 ? 0 - static_cast<uint64_t>(d.count()) : d.count();
  std::string out = d.count() < 0 ? "-" : "";
  if (u < kMicrosecond) {
    appendNumber(u, out);
    out += "ns";
  } else if (u < kMillisecond) {
    appendScaled(u, kMicrosecond, out);
    out += "µs";
  } else if (u < kSecond) {
    appendScaled(u, kMillisecond, out);
    out += "ms";
  } else {
    const uint64_t hours = u / kHour, minutes = u / kMinute % 60;
    if (hours > 0) {
      appendNumber(hours, out);
      out += 'h';
    }
    if (hours > 0 || minutes > 0) {
      appendNumber(minutes, out);
      out += 'm';
    }
    appendScaled(u % kMinute, kSecond, out);
    out += 's';
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuotedText(text, '"', out);
  return out;
}

}  // namespace tavrel::platform
