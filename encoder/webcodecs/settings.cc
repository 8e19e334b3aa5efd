#include "encoder/webcodecs/settings.h"

#include <algorithm>
#include <string_view>

#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace tavrel::encoder::webcodecs {
namespace {

// The browser's VP8 encoder runs several threads for a large picture, and they wait for each
// other by spinning: once the encoders' threads outnumber what the cores give them, a run takes
// many times its time (1920x1080 on 15 cores: 2 encoders 2.0 s, 3 encoders 4.3 s, 4 encoders
// 7.5 s). So VP8 gets one encoder for every this many pixels of a picture that the cores can
// take: on 15 cores 4 at 1280x720, 2 at 1920x1080, 1 at 3840x2160 (bench/encoder_grid).
constexpr double kVP8PixelsPerCore = 300'000;

}  // namespace

platform::Result<std::optional<int>> ParallelSetting(const char* value) {
  std::string_view text = value ? value : "";
  if (text.empty()) return std::optional<int>();
  std::optional<int64_t> number = platform::text::WholeNumber(text, 1, kMaxParallel);
  if (!number) {
    return platform::Error::New(platform::Sprintf("%s=%q: not a whole number from 1 to %d",
                                                  kParallelVariable, text, kMaxParallel));
  }
  return std::optional<int>(static_cast<int>(*number));
}

int PageEncoders(unsigned cores) { return static_cast<int>(std::clamp(cores / 2, 1u, 4u)); }

int EncodersFor(engine::Codec codec, int64_t width, int64_t height, bool alpha, unsigned cores) {
  const int most = PageEncoders(cores);
  if (codec != engine::Codec::kVP8) return most;
  const double pictures = double(width) * double(height) * (alpha ? 2 : 1);
  return std::clamp(static_cast<int>(cores * kVP8PixelsPerCore / pictures), 1, most);
}

}  // namespace tavrel::encoder::webcodecs
