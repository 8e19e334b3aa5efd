/*
 * Turns the setting's text into a number of encoders, or derives one from the cores when there is
 * no text.
 */
#include "encoder/webcodecs/settings.h"

#include <algorithm>
#include <string_view>

#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace tavrel::encoder::webcodecs {

platform::Result<int> ParallelSetting(const char* value, unsigned cores) {
  std::string_view text = value ? value : "";
  // One core halves to 0 and is raised to 1; 32 cores halve to 16 and are cut to 4.
  if (text.empty()) return static_cast<int>(std::clamp(cores / 2, 1u, 4u));
  std::optional<int64_t> number = platform::text::WholeNumber(text, 1, kMaxParallel);
  if (!number) {
    return platform::Error::New(platform::Sprintf("%s=%q: not a whole number from 1 to %d",
                                                  kParallelVariable, text, kMaxParallel));
  }
  return static_cast<int>(*number);
}

}  // namespace tavrel::encoder::webcodecs
