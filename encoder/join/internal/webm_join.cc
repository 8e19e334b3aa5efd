#include "encoder/join/internal/webm_join.h"

#include <fcntl.h>

#include <utility>
#include <vector>

#include "encoder/join/internal/parts.h"
#include "encoder/webm/file_frames.h"
#include "encoder/webm/writer.h"
#include "platform/os/file.h"
#include "platform/text/format.h"

namespace tavrel::encoder::join::internal {

using platform::Error;
using platform::Result;
using platform::Sprintf;

namespace {

// A part read once: what it says of itself and its track's header.
struct WebMPart {
  Part part;
  webm::WebMHeader header;
};

std::string colour(const std::optional<webm::WebMColour>& c) {
  if (!c) return "none";
  std::string out;
  const std::pair<const char*, const std::optional<uint64_t>&> fields[] = {
      {"MatrixCoefficients", c->matrixCoefficients},
      {"BitsPerChannel", c->bitsPerChannel},
      {"ChromaSubsamplingHorz", c->chromaSubsamplingHorz},
      {"ChromaSubsamplingVert", c->chromaSubsamplingVert},
      {"Range", c->range},
      {"TransferCharacteristics", c->transferCharacteristics},
      {"Primaries", c->primaries}};
  for (const auto& [name, value] : fields) {
    if (!value) continue;
    if (!out.empty()) out += ", ";
    out += Sprintf("%s %d", name, *value);
  }
  return "(" + out + ")";
}

// What every part must share, in the order the parts are compared.
std::vector<Property> track(const webm::WebMHeader& h, media::FrameRate rate) {
  return {{"codec", h.codecId},
          {"codec private data", HexText(h.codecPrivate)},
          {"size", Sprintf("%dx%d", h.width, h.height)},
          {"alpha channel", h.alpha ? "yes" : "no"},
          {"colour", colour(h.colour)},
          {"frame rate", media::FrameRateText(rate) + " fps"}};
}

// The rate of a part whose frame period is the header's: the given one, or the period's.
Result<media::FrameRate> rateOf(const webm::WebMHeader& header,
                                std::optional<media::FrameRate> given) {
  const uint64_t period = header.defaultDurationNs;
  if (period == 0) return Error::New("no frame rate: the track has no default duration");
  if (given) {
    if (period == given->PeriodNs()) return *given;
    return Error::New(Sprintf("frame period %d ns, not that of %s fps (%d ns)", period,
                              media::FrameRateText(*given), given->PeriodNs()));
  }
  std::optional<media::FrameRate> rate = media::FrameRateOfPeriodNs(period);
  if (!rate) return Error::New(Sprintf("frame period %d ns, shorter than 1 ms", period));
  return *rate;
}

// Reads the part at path, handing each frame to copy (payloads skipped when there is none), and
// returns what the part says of itself. rate and header, when given, are what the part must still
// have. The errors of copy are returned as they are; all others name the part.
Result<WebMPart> readPart(const std::string& path, std::optional<media::FrameRate> rate,
                          const webm::WebMHeader* header,
                          const std::function<Error(const webm::WebMFrame&)>& copy) {
  Result<platform::os::File> file = platform::os::OpenFile(path, O_RDONLY);
  if (!file.ok()) return file.error();
  WebMPart out;
  out.part.path = path;
  std::optional<PartFrames> frames;
  Error copyError;
  const auto onHeader = [&](const webm::WebMHeader& h) -> Error {
    if (header != nullptr && h != *header) return Error::New("changed since it was checked");
    Result<media::FrameRate> partRate = rateOf(h, rate);
    if (!partRate.ok()) return partRate.error();
    out.header = h;
    out.part.rate = *partRate;
    out.part.track = track(h, *partRate);
    out.part.declared = h.part;
    frames.emplace(*partRate);
    return Error();
  };
  const auto onFrame = [&](const webm::WebMFrame& frame) -> Error {
    if (Error err = frames->Add(frame.timeMs, frame.key)) return err;
    if (copy) copyError = copy(frame);
    return copyError;
  };
  Error err = webm::ReadWebMFile(file->fd(), copy ? webm::Payloads::kRead : webm::Payloads::kSkip,
                                 {.header = onHeader, .frame = onFrame});
  if (copyError) return copyError;
  if (err) return err.Wrap(path);
  Result<FrameSpan> span = frames->Span();
  if (!span.ok()) return span.error().Wrap(path);
  out.part.frames = *span;
  return out;
}

class WebMJoiner : public Joiner {
 public:
  explicit WebMJoiner(std::vector<WebMPart> parts) : parts_(std::move(parts)) {}

  Error Write(media::Output& out) override {
    webm::WebMHeader header = parts_.front().header;
    if (header.part) {
      // The joined file is a part of a longer video too: one that later joins can take.
      const int64_t first = parts_.front().part.Covered().first;
      header.part = media::FrameRange{first, parts_.back().part.Covered().End() - first};
    }
    Result<webm::WebMWriter> writer = webm::WebMWriter::Start(out, header);
    if (!writer.ok()) return writer.error();
    const auto copy = [&](const webm::WebMFrame& frame) { return writer->Write(frame); };
    for (const WebMPart& part : parts_) {
      Result<WebMPart> again = readPart(part.part.path, part.part.rate, &part.header, copy);
      if (!again.ok()) return again.error();
      if (again->part.frames != part.part.frames) {
        return Error::New(part.part.path + ": changed since it was checked");
      }
    }
    const Part& last = parts_.back().part;
    return writer->Finish(last.rate.DurationMs(last.frames.last + 1));
  }

 private:
  std::vector<WebMPart> parts_;  // in the order of their first frames
};

}  // namespace

Result<std::unique_ptr<Joiner>> PrepareWebMJoin(std::span<const std::string> paths,
                                                std::optional<media::FrameRate> rate) {
  std::vector<WebMPart> read;
  std::vector<Part> parts;
  for (const std::string& path : paths) {
    Result<WebMPart> part = readPart(path, rate, nullptr, nullptr);
    if (!part.ok()) return part.error();
    parts.push_back(part->part);
    read.push_back(std::move(*part));
  }
  Result<std::vector<size_t>> order = OrderParts(parts);
  if (!order.ok()) return order.error();
  std::vector<WebMPart> ordered;
  for (size_t i : *order) ordered.push_back(std::move(read[i]));
  return std::unique_ptr<Joiner>(std::make_unique<WebMJoiner>(std::move(ordered)));
}

}  // namespace tavrel::encoder::join::internal
