/*
 * Turns the frame times of each part into frame numbers, then decides whether the parts can be
 * laid end to end as one video. While a part is being read, its times pass one by one through
 * PartFrames, which keeps just the first and last number and whether the first was a key frame.
 * The resulting span goes into a Part, and OrderParts sorts the finished Parts by start and
 * returns either their order or the first misfit as text.
 */
#include "encoder/join/internal/parts.h"

#include <algorithm>
#include <numeric>

#include "platform/text/format.h"

namespace tavrel::encoder::join::internal {

using platform::Error;
using platform::Sprintf;

namespace {

// The number of the frame nearest to timeMs at rate: round(timeMs * num / (1000 * den)).
int64_t nearestFrame(media::FrameRate rate, int64_t timeMs) {
  // Adding half the divisor before dividing rounds to nearest, which holds for times of zero or
  // more, as Add ensures. At 30000/1001 fps, 33 ms gives (1980000 + 1001000) / 2002000, so frame
  // 1. The products are 128 bits wide because a late time multiplied by a large numerator can pass
  // 64 bits.
  const __int128 den = static_cast<__int128>(1000) * rate.den;
  return static_cast<int64_t>((2 * static_cast<__int128>(timeMs) * rate.num + den) / (2 * den));
}

std::string frames(int64_t n) { return Sprintf(n == 1 ? "%d frame" : "%d frames", n); }

int64_t firstTimeMs(const Part& part) { return part.rate.FrameTimeMs(part.frames.first); }

int64_t coveredTimeMs(const Part& part) { return part.rate.FrameTimeMs(part.Covered().first); }

// The first property of part that differs from reference's, as "<name> <value>, not <value> as
// in <reference>".
std::optional<std::string> trackDifference(const Part& part, const Part& reference) {
  const size_t n = std::min(part.track.size(), reference.track.size());
  for (size_t i = 0; i < n; ++i) {
    const Property& have = part.track[i];
    const Property& want = reference.track[i];
    if (have.name != want.name || have.value != want.value) {
      return Sprintf("%s %s, not %s as in %s", have.name, have.value, want.value, reference.path);
    }
  }
  return std::nullopt;
}

// How part fails to follow previous, which ends before or at it: a gap or an overlap.
std::optional<std::string> seamDifference(const Part& part, const Part& previous) {
  const media::FrameRange covered = part.Covered();
  const int64_t previousLast = previous.Covered().End() - 1;
  // If the previous part ends at frame 99, a start at 103 gives 3, a gap, and a start at 98 gives
  // -2, an overlap.
  const int64_t missing = covered.first - (previousLast + 1);
  if (missing == 0) return std::nullopt;
  return Sprintf("%s of %s: it starts at frame %d (%d ms) and %s ends at frame %d (%d ms)",
                 missing > 0 ? "a gap" : "an overlap", frames(missing > 0 ? missing : -missing),
                 covered.first, part.rate.FrameTimeMs(covered.first), previous.path, previousLast,
                 previous.rate.FrameTimeMs(previousLast));
}

// How part's frames lie outside the range it declares.
std::optional<std::string> rangeDifference(const Part& part) {
  if (!part.declared) return std::nullopt;
  const media::FrameRange& range = *part.declared;
  if (part.frames.first >= range.first && part.frames.last < range.End()) return std::nullopt;
  return Sprintf("frames %d to %d, not inside its part's frames %d to %d", part.frames.first,
                 part.frames.last, range.first, range.End() - 1);
}

}  // namespace

media::FrameRange Part::Covered() const {
  if (declared) return *declared;
  // Both ends count: frames 10 to 14 give a count of 5.
  return {.first = frames.first, .count = frames.last + 1 - frames.first};
}

Error PartFrames::Add(int64_t timeMs, bool key) {
  if (timeMs < 0) return Error::New(Sprintf("a frame at %d ms, before the start", timeMs));
  if (timeMs > kLatestFrameMs) {
    return Error::New(Sprintf("a frame at %d ms, after the latest a joined file holds (%d ms)",
                              timeMs, kLatestFrameMs));
  }
  const int64_t i = nearestFrame(rate_, timeMs);
  // Rounding finds a frame for any time, so converting back is what rejects times off the grid: at
  // 30 fps, 40 ms rounds to frame 1, whose time is not 40 ms.
  if (rate_.FrameTimeMs(i) != timeMs) {
    return Error::New(Sprintf("a frame at %d ms, not a frame time at %s fps (frame %d is at %d ms)",
                              timeMs, media::FrameRateText(rate_), i, rate_.FrameTimeMs(i)));
  }
  if (!span_) {
    span_ = FrameSpan{.first = i, .last = i, .startsWithKey = key};
    return Error();
  }
  // Repeated frames are refused along with backward steps, while skipped numbers pass. A refused
  // frame leaves the span as it was.
  if (i <= span_->last) {
    return Error::New(Sprintf("a frame at %d ms, not after the frame before it at %d ms", timeMs,
                              rate_.FrameTimeMs(span_->last)));
  }
  span_->last = i;
  return Error();
}

platform::Result<FrameSpan> PartFrames::Span() const {
  if (!span_) return Error::New("no frames");
  return *span_;
}

std::string HexText(std::string_view bytes) {
  if (bytes.empty()) return "none";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reading bytes as unsigned keeps the shifted value within 0 to 15 as an index; 0xe1 becomes
  // "e1".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

platform::Result<std::vector<size_t>> OrderParts(std::span<const Part> parts) {
  std::vector<size_t> order(parts.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts by time since the parts' rates have not been compared yet, so frame numbers could mean
  // different moments. Parts with equal starts keep the order given.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return coveredTimeMs(parts[a]) < coveredTimeMs(parts[b]);
  });
  for (size_t k = 0; k < order.size(); ++k) {
    const Part& part = parts[order[k]];
    std::optional<std::string> difference = trackDifference(part, parts[order[0]]);
    if (!difference) difference = rangeDifference(part);
    if (!difference && !part.frames.startsWithKey) {
      difference = Sprintf("its first frame (frame %d at %d ms) is not a key frame",
                           part.frames.first, firstTimeMs(part));
    }
    // Comes last because frame numbers of two parts can be compared only once the track check has
    // found the same frame rate in both.
    if (!difference && k > 0) difference = seamDifference(part, parts[order[k - 1]]);
    if (difference) return Error::New(part.path + ": " + *difference);
  }
  return order;
}

}  // namespace tavrel::encoder::join::internal
