/*
 * Turns libwebm's results into the encoder's own terms. HeaderOf builds a WebMHeader from a parsed
 * track entry and keeps an absent colour field apart from one that holds a value. ReadPayload
 * gathers a frame's bytes over as many reads as it takes, and StatusText words a failed parse for
 * an error message.
 */
#include "encoder/webm/internal/parse.h"

#include <optional>

#include "platform/text/format.h"

namespace tavrel::encoder::webm::internal {
namespace {

using ::webm::Status;

// value() of an absent element gives its default, so presence is tested first. Enum values come
// out as their numbers.
template <class T>
std::optional<uint64_t> present(const ::webm::Element<T>& element) {
  if (!element.is_present()) return std::nullopt;
  return static_cast<uint64_t>(element.value());
}

WebMColour colour(const ::webm::Colour& c) {
  return {.matrixCoefficients = present(c.matrix_coefficients),
          .bitsPerChannel = present(c.bits_per_channel),
          .chromaSubsamplingHorz = present(c.chroma_subsampling_x),
          .chromaSubsamplingVert = present(c.chroma_subsampling_y),
          .range = present(c.range),
          .transferCharacteristics = present(c.transfer_characteristics),
          .primaries = present(c.primaries)};
}

}  // namespace

// The write offset is size - *remaining: with size 100 and 40 bytes left, the next read goes to
// offset 60. Between calls for one frame the caller must leave buffer and *remaining alone, so
// that a read that ran dry goes on where it stopped.
Status ReadPayload(::webm::Reader* reader, uint64_t size, uint64_t* remaining,
                   std::string& buffer) {
  while (*remaining > 0) {
    uint64_t read = 0;
    const Status status = reader->Read(
        *remaining, reinterpret_cast<uint8_t*>(buffer.data() + (size - *remaining)), &read);
    *remaining -= read;
    // *remaining is lowered before this test, so bytes that came in are not asked for again on the
    // next call. A partial read counts as ok and goes round the loop.
    if (!status.ok()) return status;
  }
  return Status(Status::kOkCompleted);
}

std::string StatusText(const Status& status) {
  switch (status.code) {
    case Status::kEndOfFile:
      return "the stream ends inside an element";
    case Status::kInvalidElementId:
      return "invalid element id";
    case Status::kInvalidElementSize:
      return "invalid element size";
    case Status::kIndefiniteUnknownElement:
      return "unknown element of unknown size";
    case Status::kElementOverflow:
      return "element overflows its parent";
    case Status::kNotEnoughMemory:
      return "element too large";
    case Status::kInvalidElementValue:
      return "invalid element value";
    case Status::kExceededRecursionDepthLimit:
      return "elements nested too deeply";
    // Codes without words here, such as kReadFailed, show up as their number.
    default:
      return platform::Sprintf("parser status %d", status.code);
  }
}

// Elements missing from entry come out as libwebm's defaults. The codec's private bytes are
// copied, since Bytes gives just a view into entry.
WebMHeader HeaderOf(const ::webm::TrackEntry& entry, std::string muxingApp,
                    std::string writingApp) {
  const ::webm::Video& video = entry.video.value();
  return {.muxingApp = std::move(muxingApp),
          .writingApp = std::move(writingApp),
          .trackNumber = entry.track_number.value(),
          .trackUid = entry.track_uid.value(),
          .codecId = entry.codec_id.value(),
          .codecPrivate = std::string(Bytes(entry.codec_private.value())),
          .width = video.pixel_width.value(),
          .height = video.pixel_height.value(),
          .alpha = video.alpha_mode.value() != 0,
          .colour = video.colour.is_present() ? std::optional(colour(video.colour.value()))
                                              : std::nullopt,
          .defaultDurationNs = entry.default_duration.value()};
}

}  // namespace tavrel::encoder::webm::internal
