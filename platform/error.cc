/*
 * Builds errors as immutable, shared nodes linked from wrapper to cause, so wrapping makes new
 * text but keeps the cause's identity for Is.
 */
#include "platform/error.h"

namespace tavrel::platform {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr}));
}

Error Error::Wrap(std::string_view message) const {
  std::string text;
  text.reserve(message.size() + 2 + Text().size());
  text.append(message).append(": ").append(Text());
  return Error(std::make_shared<const Rep>(Rep{std::move(text), rep_}));
}

// The static string gives an empty Error something to refer to after the call returns.
const std::string& Error::Text() const {
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

bool Error::Is(const Error& target) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return !rep_ && !target.rep_;
}

}  // namespace tavrel::platform
