#include "encoder/webcodecs/codec_string.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>

#include "platform/text/format.h"

namespace tavrel::encoder::webcodecs {

namespace {

// A level's limits: samples of a picture, samples per second and the longest side in samples
// (0: none besides the picture size), with the level's number in the codec string.
struct Level {
  int64_t pictureSize;
  int64_t sampleRate;
  int64_t longestSide;
  int number;
};

// VP9's levels (the VP9 bitstream's annex A), as "LL": 10 for 1.0 ...
constexpr Level kVP9Levels[] = {
    {36864, 829440, 512, 10},          {73728, 2764800, 768, 11},
    {122880, 4608000, 960, 20},        {245760, 9216000, 1344, 21},
    {552960, 20736000, 2048, 30},      {983040, 36864000, 2752, 31},
    {2228224, 83558400, 4160, 40},     {2228224, 160432128, 4160, 41},
    {8912896, 311951360, 8384, 50},    {8912896, 588251136, 8384, 51},
    {8912896, 1176502272, 8384, 52},   {35651584, 1176502272, 16832, 60},
    {35651584, 2353004544, 16832, 61}, {35651584, 4706009088, 16832, 62},
};

// AV1's levels (its annex A), as seq_level_idx: 0 for 2.0, 4 for 3.0 ...
constexpr Level kAV1Levels[] = {
    {147456, 4423680, 2048, 0},        {278784, 8363520, 2816, 1},
    {665856, 19975680, 4352, 4},       {1065024, 31950720, 5504, 5},
    {2359296, 70778880, 6144, 8},      {2359296, 141557760, 6144, 9},
    {8912896, 267386880, 8192, 12},    {8912896, 534773760, 8192, 13},
    {8912896, 1069547520, 8192, 14},   {35651584, 1069547520, 16384, 16},
    {35651584, 2139095040, 16384, 17}, {35651584, 4278190080, 16384, 18},
};

// H.264's levels (its table A-1) in macroblocks of 16x16 samples per picture and per second, as
// level_idc: 10 for 1, 11 for 1.1 ...; a side is at most sqrt(8 * the picture's macroblocks).
constexpr Level kH264Levels[] = {
    {99, 1485, 0, 10},        {396, 3000, 0, 11},        {396, 6000, 0, 12},
    {396, 11880, 0, 13},      {792, 19800, 0, 21},       {1620, 20250, 0, 22},
    {1620, 40500, 0, 30},     {3600, 108000, 0, 31},     {5120, 216000, 0, 32},
    {8192, 245760, 0, 40},    {8704, 522240, 0, 42},     {22080, 589824, 0, 50},
    {36864, 983040, 0, 51},   {36864, 2073600, 0, 52},   {139264, 4177920, 0, 60},
    {139264, 8355840, 0, 61}, {139264, 16711680, 0, 62},
};

// The number of the lowest level that a picture of width x height, perSecond times a second,
// fits; the highest level's when none does.
int lowestLevel(std::span<const Level> levels, int64_t width, int64_t height, double perSecond,
                bool macroblocks) {
  // Past every level, and so large that the picture's size would overflow.
  constexpr int64_t kPastEverySide = int64_t{1} << 24;
  if (width > kPastEverySide || height > kPastEverySide) return levels.back().number;
  if (macroblocks) {
    width = (width + 15) / 16;
    height = (height + 15) / 16;
  }
  const int64_t picture = width * height;
  const int64_t side = std::max(width, height);
  for (const Level& level : levels) {
    const int64_t longest =
        macroblocks ? static_cast<int64_t>(std::sqrt(8.0 * static_cast<double>(level.pictureSize)))
                    : level.longestSide;
    if (picture <= level.pictureSize && side <= longest &&
        static_cast<double>(picture) * perSecond <= static_cast<double>(level.sampleRate)) {
      return level.number;
    }
  }
  return levels.back().number;
}

// level in two upper-case hexadecimal digits, as an avc1 string has level_idc.
std::string hexLevel(int level) {
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(level) & 0xff);
  return digits;
}

}  // namespace

std::vector<std::string> CodecStrings(engine::Codec codec, int64_t width, int64_t height,
                                      media::FrameRate rate) {
  const double perSecond = static_cast<double>(rate.num) / static_cast<double>(rate.den);
  switch (codec) {
    case engine::Codec::kVP8:
      return {"vp8"};
    case engine::Codec::kAV1:
      return {platform::Sprintf("av01.0.%02dM.08",
                                lowestLevel(kAV1Levels, width, height, perSecond, false))};
    case engine::Codec::kH264: {
      const int level = lowestLevel(kH264Levels, width, height, perSecond, true);
      const std::string idc = hexLevel(level);
      return {"avc1.6400" + idc, "avc1.4D40" + idc, "avc1.42E0" + idc};
    }
    default:
      return {platform::Sprintf("vp09.00.%02d.08",
                                lowestLevel(kVP9Levels, width, height, perSecond, false))};
  }
}

}  // namespace tavrel::encoder::webcodecs
