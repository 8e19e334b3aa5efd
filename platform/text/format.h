// printf-style formatting for the whole system.
//
// Verbs: %d (decimal integer; a char's number, a duration's nanoseconds), %s (text as is; an
// error's text, a value's String()), %c (one character: a char as is, an integer as the UTF-8
// encoding of that code point), %v (natural form: an error's text, "<nil>" for no error, a
// duration in compact units such as 1.5ms or 1m0s, a number, true or false, a text), %q (text in
// double quotes with backslash escapes, see Quote; a character in single quotes) and %%. Widths
// (counted in characters) and padding: "%5d", "%-5s", and "%02d" with zeros after the sign.
// Arguments are type-checked at run time: a verb that does not fit its argument, a missing
// argument or an extra one is shown inline ("%!d(string=x)", "%!d(MISSING)",
// "%!(EXTRA int=1)"), a lone '%' at the end as "%!(NOVERB)" and a width above a million as
// "%!(BADWIDTH)". All functions are pure and safe to call from any thread.
#ifndef TAVREL_PLATFORM_TEXT_FORMAT_H_
#define TAVREL_PLATFORM_TEXT_FORMAT_H_

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error.h"

namespace tavrel::platform {

// An integer type other than bool and char, which have verbs of their own.
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// A type whose values describe themselves as text, such as a captured stack.
template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// One argument of a formatting call, held by reference to the caller's value where it is text,
// an error or a Stringer: it must not outlive that value.
class FormatArg {
 public:
  enum class Kind { kInt, kUint, kChar, kBool, kDouble, kText, kError, kDuration, kStringer };

  template <Integer T>
  FormatArg(T v)  // NOLINT: implicit by design
      : kind_(std::is_signed_v<T> ? Kind::kInt : Kind::kUint) {
    if constexpr (std::is_signed_v<T>) {
      i_ = v;
    } else {
      u_ = v;
    }
  }
  FormatArg(char c) : kind_(Kind::kChar), i_(static_cast<unsigned char>(c)) {}  // NOLINT
  FormatArg(bool b) : kind_(Kind::kBool), i_(b) {}                              // NOLINT
  FormatArg(double d) : kind_(Kind::kDouble), d_(d) {}                          // NOLINT
  FormatArg(std::string_view s) : kind_(Kind::kText), s_(s) {}                  // NOLINT
  FormatArg(const std::string& s) : kind_(Kind::kText), s_(s) {}                // NOLINT
  FormatArg(const char* s) : kind_(Kind::kText), s_(s ? s : "(null)") {}        // NOLINT
  // Other pointers would silently become bools.
  template <class T>
  FormatArg(const T*) = delete;
  FormatArg(const Error& e) : kind_(Kind::kError), e_(&e) {}  // NOLINT
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  template <Stringer T>
  FormatArg(const T& v)  // NOLINT
      : kind_(Kind::kStringer),
        p_(&v),
        string_([](const void* p) { return std::string(static_cast<const T*>(p)->String()); }) {}

  Kind kind() const { return kind_; }
  int64_t int_value() const { return i_; }  // kInt, kChar, kBool, kDuration (nanoseconds)
  uint64_t uint_value() const { return u_; }
  double double_value() const { return d_; }
  std::string_view text() const { return s_; }
  const Error& error() const { return *e_; }
  std::string stringer_text() const { return string_(p_); }  // kStringer

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
    const Error* e_;
    const void* p_;
  };
  std::string_view s_;
  std::string (*string_)(const void*) = nullptr;
};

// The format text with its verbs replaced by args.
std::string Format(std::string_view format, std::span<const FormatArg> args);

// Format appended to out, which keeps what it holds (and its room: formatting numbers and text
// into a buffer with enough room allocates nothing).
void AppendFormat(std::string_view format, std::span<const FormatArg> args, std::string& out);

// Format with the arguments given directly: Sprintf("%s took %v", name, elapsed).
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};  // the extra one keeps it non-empty
  return Format(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

// A duration in compact units: "0s", "1.5ms", "2.25s", "1m0s", "1h2m3.5s", "-2µs". Below a
// second one unit (ns, µs or ms) with a decimal fraction; from a second on hours, minutes and
// seconds with only the needed leading units; trailing zeros of fractions are left out.
std::string FormatDuration(std::chrono::nanoseconds d);

// text in double quotes: '"' and '\' are escaped with a backslash; \a \b \f \n \r \t \v stand
// for their control characters; other unprintable ASCII and invalid UTF-8 bytes become \xHH,
// unprintable characters up to U+FFFF \uHHHH and beyond \UHHHHHHHH; printable characters,
// non-ASCII ones included, stay as they are. Printable are the letters, marks, numbers,
// punctuation and symbols of Unicode and the space U+0020. Not printable are the controls, the
// other spaces and separators, the format characters, surrogates, private-use characters,
// noncharacters, and the unassigned planes 4 to 13 and the unassigned parts of plane 14;
// unassigned code points inside the other planes count as printable.
std::string Quote(std::string_view text);

}  // namespace tavrel::platform

#endif  // TAVREL_PLATFORM_TEXT_FORMAT_H_
