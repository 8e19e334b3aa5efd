#include "encoder/settings.h"

#include <charconv>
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
  // A string_view must not be built from a null pointer, so an unset variable becomes empty text
  // first; the parsers below do the same.
  std::string_view text = value ? value : "";
  if (text.empty() || text == "recorder") return Engine::kRecorder;
  if (text == "webcodecs") return Engine::kWebCodecs;
  return Error::New(
      platform::Sprintf("%s=%q: not an engine (recorder or webcodecs)", kEngineVariable, text));
}

std::optional<engine::Codec> CodecNamed(std::string_view text) {
  for (engine::Codec codec :
       {engine::Codec::kVP9, engine::Codec::kVP8, engine::Codec::kAV1, engine::Codec::kH264}) {
    // The match is exact, so "VP9" names nothing. A codec left out of the list above cannot be
    // chosen by name.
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

Result<engine::AlphaChoice> AlphaSetting(const char* value, engine::Codec codec) {
  std::string_view text = value ? value : "";
  if (text.empty() || text == "auto") return engine::AlphaChoice::kAuto;
  if (text != "1") {
    return Error::New(
        platform::Sprintf("%s=%q: not 1 (keep the alpha channel) or auto", kAlphaVariable, text));
  }
  if (!engine::HoldsAlpha(codec)) {
    return Error::New(
        platform::Sprintf("%s=%q: %s video has no alpha channel here (vp9 and vp8 keep it)",
                          kAlphaVariable, text, engine::CodecName(codec)));
  }
  return engine::AlphaChoice::kKeep;
}

namespace {

struct NamedColour {
  std::string_view name;
  engine::Background colour;
};

constexpr NamedColour kColours[] = {
    {"black", {0, 0, 0}},       {"white", {255, 255, 255}}, {"grey", {128, 128, 128}},
    {"gray", {128, 128, 128}},  {"red", {255, 0, 0}},       {"green", {0, 128, 0}},
    {"blue", {0, 0, 255}},      {"yellow", {255, 255, 0}},  {"cyan", {0, 255, 255}},
    {"magenta", {255, 0, 255}},
};

std::optional<engine::Background> colourNamed(std::string_view text) {
  for (const NamedColour& c : kColours) {
    if (text == c.name) return c.colour;
  }
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  uint8_t rgb[3];
  for (int i = 0; i < 3; ++i) {
    const char* digits = text.data() + 1 + 2 * i;
    unsigned byte = 0;
    const auto [end, error] = std::from_chars(digits, digits + 2, byte, 16);
    if (error != std::errc() || end != digits + 2) return std::nullopt;
    rgb[i] = static_cast<uint8_t>(byte);
  }
  return engine::Background{rgb[0], rgb[1], rgb[2]};
}

}  // namespace

Result<std::optional<engine::Background>> BackgroundSetting(const char* value) {
  std::string_view text = value ? value : "";
  if (text.empty()) return std::optional<engine::Background>();
  std::optional<engine::Background> colour = colourNamed(text);
  if (!colour) {
    return Error::New(platform::Sprintf("%s=%q: not a colour (a name such as white, or #RRGGBB)",
                                        kBackgroundVariable, text));
  }
  return colour;
}

Result<std::optional<media::FrameRange>> FramesSetting(const char* value, bool rate) {
  std::string_view text = value ? value : "";
  if (text.empty()) return std::optional<media::FrameRange>();
  Result<media::FrameRange> range = media::ParseFrameRange(text);
  if (!range.ok()) {
    return range.error().Wrap(platform::Sprintf("%s=%q", media::kFramesVariable, text));
  }
  // Only a range that parses gets this far, so a malformed one is reported as malformed even when
  // the rate is missing too.
  if (!rate) {
    return Error::New(platform::Sprintf("%s=%q: a part needs a frame rate (%s)",
                                        media::kFramesVariable, text, media::kFrameRateVariable));
  }
  return std::optional<media::FrameRange>(*range);
}

Result<Settings> ReadSettings(const Environment& env) {
  auto rate = media::FrameRateSetting(env(media::kFrameRateVariable));
  if (!rate.ok()) return rate.error();
  auto part = FramesSetting(env(media::kFramesVariable), rate->has_value());
  if (!part.ok()) return part.error();
  auto engine = EngineSetting(env(kEngineVariable));
  if (!engine.ok()) return engine.error();
  auto codec = CodecSetting(env(kCodecVariable));
  if (!codec.ok()) return codec.error();
  auto parallel = webcodecs::ParallelSetting(env(webcodecs::kParallelVariable));
  if (!parallel.ok()) return parallel.error();
  auto bitrate = BitrateSetting(env(kBitrateVariable));
  if (!bitrate.ok()) return bitrate.error();
  auto alpha = AlphaSetting(env(kAlphaVariable), *codec);
  if (!alpha.ok()) return alpha.error();
  auto background = BackgroundSetting(env(kBackgroundVariable));
  if (!background.ok()) return background.error();
  if (*alpha == engine::AlphaChoice::kKeep && *background) {
    return Error::New(platform::Sprintf("%s=1 and %s: a background leaves no alpha to keep",
                                        kAlphaVariable, kBackgroundVariable));
  }
  const char* address = env(kBrowserAddressVariable);
  const char* path = env(kBrowserPathVariable);
  return Settings{.engine = *engine,
                  .encoding = {.codec = *codec,
                               .rate = *rate,
                               .bitrate = *bitrate,
                               .encoders = *parallel,
                               .part = *part,
                               .alpha = *alpha,
                               .background = *background},
                  .browserAddress = address ? address : "",
                  .browserPath = path ? path : "",
                  .progress = ProgressWanted(env(kProgressVariable))};
}

}  // namespace tavrel::encoder
