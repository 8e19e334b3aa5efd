#include "encoder/join/internal/mp4_join.h"

#include <fcntl.h>

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

#include "encoder/join/internal/parts.h"
#include "encoder/mp4/reader.h"
#include "encoder/mp4/writer.h"
#include "platform/os/file.h"
#include "platform/text/format.h"

namespace tavrel::encoder::join::internal {

using platform::Error;
using platform::Result;
using platform::Sprintf;

namespace {

// A part read once: what it says of itself, its track with the sample index, and the length of
// one frame in its time scale.
struct MP4Part {
  Part part;
  mp4::MP4Track track;
  uint64_t period = 0;
};

// A sample's presentation time in its track's time scale.
uint64_t timeOf(const mp4::MP4Track& track, const mp4::MP4Sample& s) {
  return track.startTime + s.decodeTime + static_cast<uint64_t>(int64_t{s.compositionOffset});
}

std::string colour(const std::optional<mp4::Colour>& c) {
  if (!c) return "none";
  return Sprintf("(primaries %d, transfer %d, matrix %d, %s range)", c->primaries, c->transfer,
                 c->matrix, c->fullRange ? "full" : "limited");
}

// What every part must share, in the order the parts are compared.
std::vector<Property> properties(const mp4::MP4Track& t, media::FrameRate rate) {
  return {{"size", Sprintf("%dx%d", t.width, t.height)},
          {"frame rate", media::FrameRateText(rate) + " fps"},
          {"colour", colour(t.colour)},
          {"codec private data", HexText(t.avcConfig)}};
}

// The length of one frame at the rate in the track's time scale, which must hold it whole.
Result<uint64_t> periodAt(const mp4::MP4Track& track, media::FrameRate rate) {
  const unsigned __int128 units = static_cast<unsigned __int128>(track.timescale) * rate.den;
  if (units % rate.num != 0) {
    return Error::New(Sprintf("time scale %d, which holds no whole frame at %s fps",
                              track.timescale, media::FrameRateText(rate)));
  }
  return static_cast<uint64_t>(units / rate.num);
}

// The rate of a track and its frame period: the given rate, or the time scale over the frame
// period that the part records, or (a file that records none) over the largest unit that every
// sample's time and duration are whole numbers of.
Result<std::pair<media::FrameRate, uint64_t>> rateOf(const mp4::MP4Track& track,
                                                     std::optional<media::FrameRate> given) {
  if (given) {
    Result<uint64_t> period = periodAt(track, *given);
    if (!period.ok()) return period.error();
    return std::pair(*given, *period);
  }
  uint64_t unit = track.framePeriod;
  if (unit == 0) {
    for (const mp4::MP4Sample& s : track.samples) {
      unit = std::gcd(unit, std::gcd(timeOf(track, s), uint64_t{s.duration}));
    }
  }
  if (unit == 0) return Error::New("no frame rate: no sample lasts any time");
  const uint64_t common = std::gcd(unit, uint64_t{track.timescale});
  // A frame period of more than 2^32 units of the rate's own time scale is more than an MP4
  // sample's duration holds (and its terms would overflow below).
  if (unit / common > UINT32_MAX) {
    return Error::New(Sprintf("frames %d units of %d a second apart, too far for MP4 times", unit,
                              track.timescale));
  }
  const media::FrameRate rate{static_cast<int64_t>(track.timescale / common),
                              static_cast<int64_t>(unit / common)};
  if (rate.num > 1000 * rate.den) {
    return Error::New(Sprintf("frames %d units of %d a second apart, more than 1000 a second", unit,
                              track.timescale));
  }
  return std::pair(rate, unit);
}

// Reads the part at path and returns what it says of itself. rate, when given, is the one it must
// have; all errors name the part.
Result<MP4Part> readPart(const std::string& path, std::optional<media::FrameRate> rate) {
  Result<platform::os::File> file = platform::os::OpenFile(path, O_RDONLY);
  if (!file.ok()) return file.error();
  Result<mp4::FdSource> source = mp4::FdSource::Open(file->fd());
  if (!source.ok()) return source.error().Wrap(path);
  Result<mp4::MP4Track> track = mp4::ReadMP4(*source);
  if (!track.ok()) return track.error().Wrap(path);
  Result<std::pair<media::FrameRate, uint64_t>> partRate = rateOf(*track, rate);
  if (!partRate.ok()) return partRate.error().Wrap(path);
  MP4Part out;
  out.part = {.path = path,
              .track = properties(*track, partRate->first),
              .rate = partRate->first,
              .declared = track->part};
  out.period = partRate->second;
  PartFrames frames(partRate->first);
  for (const mp4::MP4Sample& s : track->samples) {
    const uint64_t time = timeOf(*track, s);
    if (time % out.period != 0) {
      return Error::New(
          Sprintf("%s: a sample at %d units of %d a second, not a frame time at %s fps", path, time,
                  track->timescale, media::FrameRateText(out.part.rate)));
    }
    const auto frame = static_cast<int64_t>(time / out.period);
    if (Error err = frames.Add(out.part.rate.FrameTimeMs(frame), s.key)) return err.Wrap(path);
  }
  Result<FrameSpan> span = frames.Span();
  if (!span.ok()) return span.error().Wrap(path);
  out.part.frames = *span;
  out.track = std::move(track).value();
  return out;
}

class MP4Joiner : public Joiner {
 public:
  explicit MP4Joiner(std::vector<MP4Part> parts) : parts_(std::move(parts)) {}

  Error Write(media::Output& out) override {
    const MP4Part& first = parts_.front();
    mp4::Track track;
    track.width = first.track.width;
    track.height = first.track.height;
    track.rate = first.part.rate;
    track.avcConfig = first.track.avcConfig;
    track.inBandParameterSets = std::any_of(
        parts_.begin(), parts_.end(), [](const MP4Part& p) { return p.track.inBandParameterSets; });
    track.colour = first.track.colour.value_or(mp4::Colour{});
    if (first.part.declared) {
      // The joined file is a part of a longer video too: one that later joins can take.
      const int64_t start = first.part.Covered().first;
      track.part = media::FrameRange{start, parts_.back().part.Covered().End() - start};
    }
    Result<mp4::MP4Writer> writer = mp4::MP4Writer::Start(out, track, mp4::LayoutFor(out));
    if (!writer.ok()) return writer.error();
    for (const MP4Part& part : parts_) {
      if (Error err = copy(part, *writer)) return err;
    }
    const MP4Part& last = parts_.back();
    const mp4::MP4Sample& lastSample = last.track.samples.back();
    return writer->Finish(
        static_cast<int64_t>((timeOf(last.track, lastSample) + lastSample.duration) / last.period));
  }

 private:
  // Copies part's samples, read again, each at its frame; the part starts a segment.
  static Error copy(const MP4Part& part, mp4::MP4Writer& writer) {
    const std::string& path = part.part.path;
    Result<platform::os::File> file = platform::os::OpenFile(path, O_RDONLY);
    if (!file.ok()) return file.error();
    Result<mp4::FdSource> source = mp4::FdSource::Open(file->fd());
    if (!source.ok()) return source.error().Wrap(path);
    Result<mp4::MP4Track> again = mp4::ReadMP4(*source);
    if (!again.ok()) return again.error().Wrap(path);
    if (again->samples != part.track.samples || again->avcConfig != part.track.avcConfig ||
        again->startTime != part.track.startTime) {
      return Error::New(path + ": changed since it was checked");
    }
    if (Error err = writer.EndSegment()) return err;
    std::string payload;
    for (const mp4::MP4Sample& s : again->samples) {
      if (Error err = mp4::ReadSample(*source, s, payload)) return err.Wrap(path);
      const auto frame = static_cast<int64_t>(timeOf(*again, s) / part.period);
      if (Error err = writer.Write({.key = s.key, .data = payload, .frame = frame})) {
        return err.Wrap(path);
      }
    }
    return Error();
  }

  std::vector<MP4Part> parts_;  // in the order of their first frames
};

}  // namespace

Result<std::unique_ptr<Joiner>> PrepareMP4Join(std::span<const std::string> paths,
                                               std::optional<media::FrameRate> rate) {
  std::vector<MP4Part> read;
  std::vector<Part> parts;
  for (const std::string& path : paths) {
    Result<MP4Part> part = readPart(path, rate);
    if (!part.ok()) return part.error();
    parts.push_back(part->part);
    read.push_back(std::move(*part));
  }
  Result<std::vector<size_t>> order = OrderParts(parts);
  if (!order.ok()) return order.error();
  std::vector<MP4Part> ordered;
  for (size_t i : *order) ordered.push_back(std::move(read[i]));
  return std::unique_ptr<Joiner>(std::make_unique<MP4Joiner>(std::move(ordered)));
}

}  // namespace tavrel::encoder::join::internal
