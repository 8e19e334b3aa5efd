#include "encoder/media/frame_rate.h"

#include <charconv>
#include <numeric>
#include <utility>

#include "platform/text/format.h"

namespace tavrel::encoder::media {
namespace {

// Digits beyond these make the fraction's terms too large for exact 64-bit arithmetic.
constexpr size_t kMaxDigits = 9;

// A run of 1 to kMaxDigits decimal digits, nothing else.
std::optional<int64_t> digits(std::string_view text) {
  if (text.empty() || text.size() > kMaxDigits) return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text[0] == '-' ||
      text[0] == '+') {
    return std::nullopt;
  }
  return value;
}

// num / den from "n", "n.f" or "n/d"; nullopt when text has none of these forms.
std::optional<FrameRate> fraction(std::string_view text) {
  if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
    std::optional<int64_t> num = digits(text.substr(0, slash));
    std::optional<int64_t> den = digits(text.substr(slash + 1));
    if (!num || !den) return std::nullopt;
    return FrameRate{*num, *den};
  }
  const size_t point = text.find('.');
  if (point == std::string_view::npos) {
    std::optional<int64_t> whole = digits(text);
    if (!whole) return std::nullopt;
    return FrameRate{*whole, 1};
  }
  const std::string_view decimals = text.substr(point + 1);
  std::optional<int64_t> all = digits(std::string(text.substr(0, point)) + std::string(decimals));
  if (!all || point == 0 || decimals.empty()) return std::nullopt;
  int64_t den = 1;
  for (size_t i = 0; i < decimals.size(); ++i) den *= 10;
  return FrameRate{*all, den};
}

using Wide = __int128;

// The rates whose period rounds to one value: those above lo and up to hi, each a fraction.
struct Interval {
  Wide loNum, loDen, hiNum, hiDen;

  bool Holds(Wide num, Wide den) const {
    return num * loDen > loNum * den && num * hiDen <= hiNum * den;
  }
};

// The fraction with the smallest denominator between a/b and c/d (a/b < c/d, both >= 0), each end
// included when its flag says so. Each step takes off the whole part and turns the interval of
// the fractional part over, as a continued fraction does.
std::pair<Wide, Wide> simplest(Wide a, Wide b, bool aIn, Wide c, Wide d, bool cIn) {
  const Wide whole = a / b;
  const Wide least = aIn && whole * b == a ? whole : whole + 1;  // the least integer past a/b
  if (least * d < c || (cIn && least * d == c)) return {least, 1};
  // x = whole + 1/y, with y from d/(c - whole*d) to b/(a - whole*b) (unbounded when 0).
  const auto [p, q] = simplest(d, c - whole * d, cIn, b, a - whole * b, aIn);
  return {whole * p + q, p};
}

FrameRate lowest(Wide num, Wide den) {
  const auto divisor = std::gcd(static_cast<int64_t>(num), static_cast<int64_t>(den));
  return {static_cast<int64_t>(num) / divisor, static_cast<int64_t>(den) / divisor};
}

// The largest rate of the interval with denominator den and a numerator that is a multiple of
// step, if any.
std::optional<FrameRate> withDenominator(const Interval& rates, Wide den, Wide step = 1) {
  const Wide num = rates.hiNum * den / (rates.hiDen * step) * step;
  if (num == 0 || !rates.Holds(num, den)) return std::nullopt;
  return lowest(num, den);
}

}  // namespace

std::optional<FrameRate> FrameRateOfPeriodNs(uint64_t periodNs) {
  constexpr Wide kNsPerSecond = 1'000'000'000;
  if (periodNs == 0 || periodNs < static_cast<uint64_t>(kNsPerSecond / kMaxFramesPerSecond)) {
    return std::nullopt;
  }
  // PeriodNs rounds halves up: the period of r is periodNs when periodNs - 1/2 <= 1e9/r <
  // periodNs + 1/2.
  const Wide twice = 2 * static_cast<Wide>(periodNs);
  const Interval rates{2 * kNsPerSecond, twice + 1, 2 * kNsPerSecond, twice - 1};
  if (std::optional<FrameRate> rate = withDenominator(rates, 1)) return rate;
  if (std::optional<FrameRate> rate = withDenominator(rates, 1001, 1000)) return rate;
  for (Wide den : {2, 4, 5, 8, 10, 20, 25, 40, 50, 100, 125, 200, 250, 500, 1000}) {
    if (std::optional<FrameRate> rate = withDenominator(rates, den)) return rate;
  }
  const auto [num, den] = simplest(rates.loNum, rates.loDen, false, rates.hiNum, rates.hiDen, true);
  return lowest(num, den);
}

std::string FrameRateText(FrameRate rate) {
  if (rate.den == 1) return std::to_string(rate.num);
  return platform::Sprintf("%d/%d", rate.num, rate.den);
}

int64_t FrameRate::FrameTimeMs(int64_t i) const {
  const __int128 scaled = static_cast<__int128>(i) * 1000 * den;
  return static_cast<int64_t>((2 * scaled + num) / (2 * static_cast<__int128>(num)));
}

double FrameRate::DurationMs(int64_t i) const {
  return static_cast<double>(i) * 1000.0 * static_cast<double>(den) / static_cast<double>(num);
}

uint64_t FrameRate::PeriodNs() const {
  const __int128 scaled = static_cast<__int128>(1'000'000'000) * den;
  return static_cast<uint64_t>((2 * scaled + num) / (2 * static_cast<__int128>(num)));
}

platform::Result<FrameRate> ParseFrameRate(std::string_view text) {
  std::optional<FrameRate> rate = fraction(text);
  if (!rate) return platform::Error::New("not a number, a decimal or a fraction");
  if (rate->num == 0 || rate->den == 0) return platform::Error::New("not a positive rate");
  const int64_t divisor = std::gcd(rate->num, rate->den);
  rate->num /= divisor;
  rate->den /= divisor;
  if (rate->num > kMaxFramesPerSecond * rate->den) {
    return platform::Error::New(
        platform::Sprintf("above %d frames per second", kMaxFramesPerSecond));
  }
  return *rate;
}

platform::Result<std::optional<FrameRate>> FrameRateSetting(const char* value) {
  if (value == nullptr || *value == '\0') return std::optional<FrameRate>();
  platform::Result<FrameRate> rate = ParseFrameRate(value);
  if (!rate.ok()) {
    return rate.error().Wrap(platform::Sprintf("%s=%q", kFrameRateVariable, value));
  }
  return std::optional<FrameRate>(*rate);
}

}  // namespace tavrel::encoder::media
