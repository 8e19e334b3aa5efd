// Error values and results.
//
// An Error is either empty (no error) or carries a message text; wrapping an error with a
// message gives "message: cause". Errors are cheap to copy and immutable, so they are safe to
// share between threads. Results carry a value or an error, never both.
#ifndef TAVREL_PLATFORM_ERROR_H_
#define TAVREL_PLATFORM_ERROR_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tavrel::platform {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // A new error with the given text.
  static Error New(std::string text);

  // This error wrapped with a message: the text becomes "message: <this text>", and the error
  // still matches this one (Is). REQUIRES: *this is an error.
  Error Wrap(std::string_view message) const;

  explicit operator bool() const { return rep_ != nullptr; }

  // The message text; empty when there is no error.
  const std::string& Text() const;

  // True when target is this error or occurs among the errors it wraps. Errors compare by
  // identity: a copy of an error is the same error, a new error with equal text is not.
  bool Is(const Error& target) const;

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// A value of type T, or the error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: REQUIRES: error is set

  bool ok() const { return v_.index() == 0; }
  // The error, or an empty error on success.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  // REQUIRES: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tavrel::platform

#endif  // TAVREL_PLATFORM_ERROR_H_
