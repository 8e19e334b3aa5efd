// The program's settings, read once from the environment: which engine (OVK_ENGINE), the codec
// (OVK_CODEC), the frame rate (OVK_FRAME_RATE), the part of the input to encode (OVK_FRAMES), the
// target bitrate (OVK_BITRATE), the WebCodecs engine's encoders (OVK_PARALLEL), what becomes of
// transparency (OVK_ALPHA, OVK_BACKGROUND), the browser to attach to (OVK_BROWSER_WS_URL) or to
// start (KESTOR_PATH) and the progress line (OVK_PROGRESS).
// The command line's options (encoder/options.h) set these variables' values over the
// environment's.
//
// Pure functions; safe to call from any thread.
#ifndef TAVREL_ENCODER_SETTINGS_H_
#define TAVREL_ENCODER_SETTINGS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "encoder/engine/engine.h"
#include "platform/error.h"

namespace tavrel::encoder {

enum class Engine {
  kRecorder,   // the page's media recorder on a canvas stream
  kWebCodecs,  // the page's VideoEncoder on a private local origin
};

inline constexpr char kEngineVariable[] = "OVK_ENGINE";
inline constexpr char kCodecVariable[] = "OVK_CODEC";
inline constexpr char kBitrateVariable[] = "OVK_BITRATE";
inline constexpr char kAlphaVariable[] = "OVK_ALPHA";
inline constexpr char kBackgroundVariable[] = "OVK_BACKGROUND";
inline constexpr char kBrowserAddressVariable[] = "OVK_BROWSER_WS_URL";
inline constexpr char kBrowserPathVariable[] = "KESTOR_PATH";

// The engine that value (nullptr when unset) chooses: unset, empty or "recorder" the recorder,
// "webcodecs" the WebCodecs engine. The error names the variable and the value.
[[nodiscard]] platform::Result<Engine> EngineSetting(const char* value);

// The codec that text names ("vp9", "vp8", "av1" or "h264"); nullopt for any other text.
std::optional<engine::Codec> CodecNamed(std::string_view text);

// The codec that value (nullptr when unset) chooses: unset or empty VP9. The error names the
// variable and the value.
[[nodiscard]] platform::Result<engine::Codec> CodecSetting(const char* value);

// The target bitrate in bits per second, a whole number from 1000 to 1000000000; nullopt when
// unset or empty.
[[nodiscard]] platform::Result<std::optional<int64_t>> BitrateSetting(const char* value);

// The part of the input that value chooses, "FIRST:COUNT"; nullopt when unset or empty. A part
// needs a frame rate (rate: one is set). The error names the variable and the value.
[[nodiscard]] platform::Result<std::optional<media::FrameRange>> FramesSetting(const char* value,
                                                                               bool rate);

// What value (nullptr when unset) chooses for transparency: unset, empty or "auto" kAuto, "1"
// kKeep (an alpha stream from the start), which codec must hold (VP8 or VP9). The error names
// the variable and the value.
[[nodiscard]] platform::Result<engine::AlphaChoice> AlphaSetting(const char* value,
                                                                 engine::Codec codec);

// The colour that value names (for the WebCodecs engine only): a name (black, white, grey or gray,
// red, green, blue, yellow, cyan, magenta) or #RRGGBB in hexadecimal digits of either case; nullopt
// when unset or empty. The error names the variable and the value.
[[nodiscard]] platform::Result<std::optional<engine::Background>> BackgroundSetting(
    const char* value);

struct Settings {
  Engine engine = Engine::kRecorder;
  engine::Settings encoding;
  std::string browserAddress;  // empty: launch a private browser
  std::string browserPath;     // the browser to launch; empty: one found on PATH
  bool progress = false;
};

// A variable's value, nullptr when unset.
using Environment = std::function<const char*(const char* name)>;

// The settings from env. Fails, naming the variable and its value, on the first invalid one.
[[nodiscard]] platform::Result<Settings> ReadSettings(const Environment& env);

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_SETTINGS_H_
