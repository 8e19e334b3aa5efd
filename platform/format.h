// printf-style formatting for the whole system.
//
// Verbs: %d (decimal integer), %s (text as is), %c (one character), %v (natural form: an
// error's text, a duration in compact units such as 1.5ms or 1m0s, a number, a text), %q (text
// in double quotes with backslash escapes, see Quote) and %%. Widths and zero padding: "%5d",
// "%02d", "%-5s". Arguments are type-checked at run time: a verb that does not fit its argument,
// a missing argument or an extra one is shown inline ("%!d(string=x)", "%!d(MISSING)",
// "%!(EXTRA int=1)"). All functions are pure and safe to call from any thread.
#ifndef TAVREL_PLATFORM_FORMAT_H_
#define TAVREL_PLATFORM_FORMAT_H_

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error.h"

namespace tavrel::platform {

// One argument of a formatting call, held by reference to the caller's value where it is text.
class FormatArg {
 public:
  enum class Kind { kInt, kUint, kChar, kBool, kDouble, kText, kError, kDuration };

  template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>) && (!std::is_same_v<T, char>)
  FormatArg(T v)  // NOLINT: implicit by design
      : kind_(std::is_signed_v<T> ? Kind::kInt : Kind::kUint) {
    if constexpr (std::is_signed_v<T>) {
      i_ = v;
    } else {
      u_ = v;
    }
  }
  FormatArg(char c) : kind_(Kind::kChar), i_(static_cast<unsigned char>(c)) {}  // NOLINT
  FormatArg(bool b) : kind_(Kind::kBool), i_(b) {}                               // NOLINT
  FormatArg(double d) : kind_(Kind::kDouble), d_(d) {}                           // NOLINT
  FormatArg(std::string_view s) : kind_(Kind::kText), s_(s) {}                   // NOLINT
  FormatArg(const std::string& s) : kind_(Kind::kText), s_(s) {}                 // NOLINT
  FormatArg(const char* s) : kind_(Kind::kText), s_(s) {}                        // NOLINT
  FormatArg(const Error& e) : kind_(Kind::kError), e_(&e) {}                     // NOLINT
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  Kind kind() const { return kind_; }
  int64_t int_value() const { return i_; }  // kInt, kChar, kBool, kDuration (nanoseconds)
  uint64_t uint_value() const { return u_; }
  double double_value() const { return d_; }
  std::string_view text() const { return s_; }
  const Error& error() const { return *e_; }

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
    const Error* e_;
  };
  std::string_view s_;
};

// The format text with its verbs replaced by args.
std::string Format(std::string_view format, std::span<const FormatArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};  // the extra one keeps it non-empty
  return Format(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

// A duration in compact units: "0s", "1.5ms", "2.25s", "1m0s", "1h2m3.5s", "-2µs".
std::string FormatDuration(std::chrono::nanoseconds d);

// text in double quotes: '"' and '\' are escaped with a backslash; \a \b \f \n \r \t \v stand
// for their control characters; other unprintable ASCII and invalid UTF-8 bytes become \xHH,
// unprintable characters up to U+FFFF \uHHHH and beyond \UHHHHHHHH; printable characters,
// non-ASCII ones included, stay as they are.
std::string Quote(std::string_view text);

}  // namespace tavrel::platform

#endif  // TAVREL_PLATFORM_FORMAT_H_
