#include "encoder/settings.h"

#include <string_view>

#include "encoder/media/frame_rate.h"
#include "encoder/progress.h"
#include "encoder/webcodecs/settings.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace tavrel::encoder {

using platform::Error;
using platform::Result;

Result<Engine> EngineSetting(const char* value) {
  std::string_view text = value ? value : "";
  if (text.empty() || text == "recorder") return Engine::kRecorder;
  if (text == "webcodecs") return Engine::kWebCodecs;
  return Error::New(
      platform::Sprintf("%s=%q: not an engine (recorder or webcodecs)", kEngineVariable, text));
}

Result<std::optional<int64_t>> BitrateSetting(const char* value) {
  std::string_view text = value ? value : "";
  if (text.empty()) return std::optional<int64_t>();
  std::optional<int64_t> number = platform::text::WholeNumber(text, 1000, 1'000'000'000);
  if (!number) {
    return Error::New(
        platform::Sprintf("%s=%q: not bits per second from 1000 to 1e9", kBitrateVariable, text));
  }
  return number;
}

Result<Settings> ReadSettings(const Environment& env, unsigned cores) {
  auto rate = media::FrameRateSetting(env(media::kFrameRateVariable));
  if (!rate.ok()) return rate.error();
  auto engine = EngineSetting(env(kEngineVariable));
  if (!engine.ok()) return engine.error();
  auto parallel = webcodecs::ParallelSetting(env(webcodecs::kParallelVariable), cores);
  if (!parallel.ok()) return parallel.error();
  auto bitrate = BitrateSetting(env(kBitrateVariable));
  if (!bitrate.ok()) return bitrate.error();
  const char* address = env(kBrowserAddressVariable);
  return Settings{.engine = *engine,
                  .encoding = {.rate = *rate, .bitrate = *bitrate, .encoders = *parallel},
                  .browserAddress = address ? address : "",
                  .progress = ProgressWanted(env(kProgressVariable))};
}

}  // namespace tavrel::encoder
