#include "encoder/webcodecs/settings.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "platform/text/format.h"

namespace tavrel::encoder_webcodecs {

using platform::Error;
using platform::Result;

namespace {

Error invalid(const char* variable, std::string_view value, std::string_view why) {
  return Error::New(platform::Sprintf("%s=%q: %s", variable, value, why));
}

// value as a whole number from low to high.
std::optional<int64_t> wholeNumber(std::string_view value, int64_t low, int64_t high) {
  int64_t number = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  if (number < low || number > high) return std::nullopt;
  return number;
}

}  // namespace

Result<Engine> EngineSetting(const char* value) {
  std::string_view text = value ? value : "";
  if (text.empty() || text == "recorder") return Engine::kRecorder;
  if (text == "webcodecs") return Engine::kWebCodecs;
  return invalid(kEngineVariable, text, "not an engine (recorder or webcodecs)");
}

Result<int> ParallelSetting(const char* value, unsigned cores) {
  std::string_view text = value ? value : "";
  if (text.empty()) return static_cast<int>(std::clamp(cores / 2, 1u, 4u));
  std::optional<int64_t> number = wholeNumber(text, 1, kMaxParallel);
  if (!number) {
    return invalid(kParallelVariable, text,
                   platform::Sprintf("not a whole number from 1 to %d", kMaxParallel));
  }
  return static_cast<int>(*number);
}

Result<std::optional<int64_t>> BitrateSetting(const char* value) {
  std::string_view text = value ? value : "";
  if (text.empty()) return std::optional<int64_t>();
  std::optional<int64_t> number = wholeNumber(text, 1000, 1'000'000'000);
  if (!number) return invalid(kBitrateVariable, text, "not bits per second from 1000 to 1e9");
  return number;
}

}  // namespace tavrel::encoder_webcodecs
