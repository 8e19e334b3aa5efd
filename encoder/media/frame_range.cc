/*
 * Converts a frame range to and from its "FIRST:COUNT" text, checking both numbers before a range
 * is built.
 */
#include "encoder/media/frame_range.h"

#include <optional>

#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace tavrel::encoder::media {

namespace {

// A whole number of digits only (no sign) from low to kMaxFrameNumber.
std::optional<int64_t> number(std::string_view text, int64_t low) {
  // Signs are refused before WholeNumber sees the text, so "+1" and "-0" fail whatever it accepts.
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  return platform::text::WholeNumber(text, low, kMaxFrameNumber);
}

}  // namespace

std::string FrameRangeText(FrameRange range) {
  return platform::Sprintf("%d:%d", range.first, range.count);
}

platform::Result<FrameRange> ParseFrameRange(std::string_view text) {
  const size_t colon = text.find(':');
  std::optional<int64_t> first =
      colon == text.npos ? std::nullopt : number(text.substr(0, colon), 0);
  // Only the first colon splits the text, so "1:2:3" gives the count text "2:3", which is no
  // number.
  std::optional<int64_t> count =
      colon == text.npos ? std::nullopt : number(text.substr(colon + 1), 1);
  if (!first || !count) {
    return platform::Error::New(platform::Sprintf(
        "not FIRST:COUNT (a first frame from 0 and a number of frames from 1, up to %d)",
        kMaxFrameNumber));
  }
  return FrameRange{*first, *count};
}

}  // namespace tavrel::encoder::media
