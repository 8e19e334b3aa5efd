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

std::optional<engine::Codec> CodecNamed(std::string_view text) {
  for (engine::Codec codec :
       {engine::Codec::kVP9, engine::Codec::kVP8, engine::Codec::kAV1, engine::Codec::kH264}) {
    if (text == engine::CodecName(codec)) return codec;
  }
  return std::nullopt;
}

Result<engine::Codec> CodecSetting(const char* value) {
  std::string_view text = value ? value : "";
  if (text.empty()) return engine::Codec::kVP9;
  if (std::optional<engine::Codec> codec = CodecNamed(text)) return *codec;
  return Error::New(
      platform::Sprintf("%s=%q: not a codec (vp9, vp8, av1 or h264)", kCodecVariable, text));
}

Result<std::optional<int64_t>> BitrateSetting(const char* value) {
  std::string_view text = value ? value : "";
  if (text.empty()) return std::optional<int64_t>();
  std::optional<int64_t> number = platform::text::WholeNumber(text, 1000, 1'000'000'000);
  if (!number) {
    return Error::New(platform::Sprintf("%s=%q: not bits per second from 1000 to 1000000000",
                                        kBitrateVariable, text));
  }
  return number;
}

Result<std::optional<media::FrameRange>> FramesSetting(const char* value, bool rate) {
  std::string_view text = value ? value : "";
  if (text.empty()) return std::optional<media::FrameRange>();
  Result<media::FrameRange> range = media::ParseFrameRange(text);
  if (!range.ok()) {
    return range.error().Wrap(platform::Sprintf("%s=%q", media::kFramesVariable, text));
  }
  if (!rate) {
    return Error::New(platform::Sprintf("%s=%q: a part needs a frame rate (%s)",
                                        media::kFramesVariable, text, media::kFrameRateVariable));
  }
  return std::optional<media::FrameRange>(*range);
}

Result<Settings> ReadSettings(const Environment& env, unsigned cores) {
  auto rate = media::FrameRateSetting(env(media::kFrameRateVariable));
  if (!rate.ok()) return rate.error();
  auto part = FramesSetting(env(media::kFramesVariable), rate->has_value());
  if (!part.ok()) return part.error();
  auto engine = EngineSetting(env(kEngineVariable));
  if (!engine.ok()) return engine.error();
  auto codec = CodecSetting(env(kCodecVariable));
  if (!codec.ok()) return codec.error();
  auto parallel = webcodecs::ParallelSetting(env(webcodecs::kParallelVariable), cores);
  if (!parallel.ok()) return parallel.error();
  auto bitrate = BitrateSetting(env(kBitrateVariable));
  if (!bitrate.ok()) return bitrate.error();
  const char* address = env(kBrowserAddressVariable);
  const char* path = env(kBrowserPathVariable);
  return Settings{.engine = *engine,
                  .encoding = {.codec = *codec,
                               .rate = *rate,
                               .bitrate = *bitrate,
                               .encoders = *parallel,
                               .part = *part},
                  .browserAddress = address ? address : "",
                  .browserPath = path ? path : "",
                  .progress = ProgressWanted(env(kProgressVariable))};
}

}  // namespace tavrel::encoder
