#include "base/flag/internal/values.h"

#include "base/internal/parse.h"

namespace tavrel::base::flag {

platform::Error boolValue::Set(std::string_view text) {
  const base::internal::Parsed<bool> parsed = base::internal::ParseBool(text);
  std::atomic_ref<bool>(*p_).store(parsed.value, std::memory_order_relaxed);
  return parsed.error;
}

platform::Error intValue::Set(std::string_view text) {
  // Base 0 lets the prefix choose the base: "010" gives 8.
  const base::internal::Parsed<int64_t> parsed = base::internal::ParseInt(text, 0, 64);
  *p_ = parsed.value;
  return parsed.error;
}

platform::Error stringValue::Set(std::string_view text) {
  *p_ = text;
  return platform::Error();
}

platform::Error stringListValue::Set(std::string_view text) {
  // Set replaces the list instead of adding to it.
  p_->clear();
  size_t start = 0;
  for (size_t comma = text.find(','); comma != std::string_view::npos;
       comma = text.find(',', start)) {
    // "a,,b" has commas at 1 and 2, so the loop adds "a" and an empty entry.
    p_->emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  // The rest after the last comma is added even when empty, so "," gives two entries.
  p_->emplace_back(text.substr(start));
  return platform::Error();
}

std::string stringListValue::String() const {
  std::string joined;
  for (size_t i = 0; i < p_->size(); ++i) {
    if (i > 0) joined += ',';
    joined += (*p_)[i];
  }
  return joined;
}

}  // namespace tavrel::base::flag
