#include "encoder/mp4/writer.h"

#include <algorithm>
#include <optional>
#include <span>

#include "encoder/h264/avc_config.h"
#include "encoder/h264/nal.h"

namespace tavrel::encoder::mp4 {

using platform::Error;
using platform::Result;

namespace {

// The time scale is the rate's numerator doubled until it has at least this many units a second,
// as ffmpeg's muxer has it: fine enough for tools that round times to other units.
constexpr uint64_t kMinTimescale = 10000;
// Width and height are 16-bit fields in an MP4 video sample entry.
constexpr uint32_t kMaxDimension = 0xffff;
// The buffer with which fast start moves the samples.
constexpr size_t kMoveBytes = 1 << 20;
// A 'free' box of 8 bytes, then the media data's 32-bit header with its size still unknown (0:
// to the end of the file).
constexpr std::string_view kMediaDataStart(
    "\0\0\0\x08"
    "free"
    "\0\0\0\0"
    "mdat",
    16);

struct Times {
  uint32_t timescale = 0;
  uint32_t sampleDuration = 0;
};

// The time scale and sample duration that give rate's frame times exactly.
std::optional<Times> timesOf(const media::FrameRate& rate) {
  // A numerator of 0 would keep the doubling below from ever ending, and a negative number would
  // turn huge as unsigned.
  if (rate.num <= 0 || rate.den <= 0) return std::nullopt;
  uint64_t timescale = rate.num;
  uint64_t duration = rate.den;
  // Doubling both keeps their ratio: 30/1 becomes 15360 and 512 after nine steps, while 24000/1001
  // is fine enough already and stays as it is.
  for (; timescale < kMinTimescale; timescale *= 2) duration *= 2;
  if (timescale > UINT32_MAX || duration > UINT32_MAX) return std::nullopt;
  return Times{static_cast<uint32_t>(timescale), static_cast<uint32_t>(duration)};
}

}  // namespace

Layout LayoutFor(const media::Output& output) {
  if (output.Seekable() && output.Readable()) return Layout::kFastStart;
  return output.Seekable() ? Layout::kMovieAtEnd : Layout::kFragmented;
}

MP4Writer::MP4Writer(media::Output& output, const Track& track, Layout layout, int lengthSize)
    : output_(&output), track_(track), layout_(layout), lengthSize_(lengthSize) {}

Result<MP4Writer> MP4Writer::Start(media::Output& output, const Track& track, Layout layout) {
  if (layout == Layout::kFastStart && !(output.Seekable() && output.Readable())) {
    return Error::New("fast start needs an output that can be read back");
  }
  if (layout == Layout::kMovieAtEnd && !output.Seekable()) {
    return Error::New("the movie box at the end needs a seekable output");
  }
  if (track.width == 0 || track.height == 0 || track.width > kMaxDimension ||
      track.height > kMaxDimension) {
    return Error::New("video size out of range");
  }
  Result<h264::AVCConfig> config = h264::ParseAVCConfig(track.avcConfig);
  if (!config.ok()) return config.error().Wrap("the track's decoder configuration");
  const std::optional<Times> times = timesOf(track.rate);
  if (!times) return Error::New("frame rate out of range for MP4 times");
  MP4Writer writer(output, track, layout, config->lengthSize);
  writer.timescale_ = times->timescale;
  writer.sampleDuration_ = times->sampleDuration;
  std::string head = internal::FileType(writer.fragmented());
  if (writer.fragmented()) {
    writer.movieAt_ = head.size();
    const std::string movie = internal::FragmentedMovie(writer.info());
    writer.movieSize_ = movie.size();
    head += movie;
  } else {
    writer.freeAt_ = head.size();
    head += kMediaDataStart;
  }
  if (Error err = writer.append(head)) return err;
  return writer;
}

internal::TrackInfo MP4Writer::info() const {
  return {.width = track_.width,
          .height = track_.height,
          .timescale = timescale_,
          .sampleDuration = sampleDuration_,
          .avcConfig = track_.avcConfig,
          .inBandParameterSets = track_.inBandParameterSets,
          .colour = track_.colour,
          .part = track_.part};
}

// Counts only bytes that the output took. Overwrite goes straight to the output and leaves
// written_ alone, so written_ stays the file's length.
Error MP4Writer::append(std::string_view bytes) {
  if (Error err = output_->Append(bytes)) return err;
  written_ += bytes.size();
  return Error();
}

Error MP4Writer::Write(const Sample& sample) {
  if (finished_) return Error::New("sample after the end of the file");
  if (sample.data.empty() || sample.data.size() > UINT32_MAX) {
    return Error::New("sample empty or too large");
  }
  if (Result<std::vector<std::string_view>> units =
          h264::SplitLengthPrefixed(sample.data, lengthSize_);
      !units.ok()) {
    return units.error().Wrap("sample is not length-prefixed NAL units");
  }
  if (segmentStarts_ && !sample.key) return Error::New("a segment must start with a key frame");
  if (samples_ >= UINT32_MAX) return Error::New("too many samples");
  const int64_t frame = sample.frame.value_or(lastFrame_ + 1);
  if (frame <= lastFrame_ || (samples_ > 0 && frame - lastFrame_ > UINT32_MAX)) {
    return Error::New("a sample's frame must come after the previous sample's, within 2^32 frames");
  }
  const auto size = static_cast<uint32_t>(sample.data.size());
  if (!fragmented()) {
    // Each key frame starts a chunk of the samples written in place.
    if (Error err = append(sample.data)) return err;
    if (sample.key || table_.chunks.empty()) table_.chunks.push_back({written_ - size, 0});
    ++table_.chunks.back().samples;
  }
  lastSampleUntil(frame);
  if (fragmented()) {
    if (fragment_.empty()) fragmentStart_ = frame;
    fragment_.push_back({size, sample.key});
    fragmentData_.append(sample.data);
  }
  if (indexed()) {
    if (samples_ == 0) table_.startPeriods = static_cast<uint64_t>(frame);
    table_.periods.push_back(1);
    table_.sizes.push_back(size);
    if (sample.key) table_.syncSamples.push_back(static_cast<uint32_t>(samples_ + 1));
  }
  ++samples_;
  lastFrame_ = frame;
  segmentStarts_ = false;
  return fragmentData_.size() >= kMaxFragmentBytes ? writeFragment() : Error();
}

void MP4Writer::lastSampleUntil(int64_t end) {
  if (samples_ == 0 || end <= lastFrame_) return;
  const auto periods = static_cast<uint32_t>(end - lastFrame_);
  if (indexed()) table_.periods.back() = periods;
  // A fragment written already keeps its samples' durations.
  if (fragmented() && !fragment_.empty()) fragment_.back().periods = periods;
}

Error MP4Writer::writeFragment() {
  const std::string dataHeader = internal::MediaDataHeader(fragmentData_.size());
  const std::string header =
      internal::MovieFragment(info(), ++fragments_,
                              static_cast<uint64_t>(fragmentStart_) * sampleDuration_, fragment_,
                              dataHeader.size()) +
      dataHeader;
  const uint64_t at = written_;
  if (Error err = append(header)) return err;
  if (Error err = append(fragmentData_)) return err;
  if (indexed()) {
    fragmentsAt_.push_back(at);
    table_.chunks.push_back({at + header.size(), static_cast<uint32_t>(fragment_.size())});
  }
  fragment_.clear();
  fragmentData_.clear();
  return Error();
}

Error MP4Writer::EndSegment() {
  segmentStarts_ = true;
  return fragment_.empty() ? Error() : writeFragment();
}

Error MP4Writer::UseInBandParameterSets() {
  // Fast start rewrites its movie box at the end; a fragmented file's is out for good.
  if (layout_ == Layout::kFragmented && !track_.inBandParameterSets) {
    return Error::New("the fragmented file's track is already out without in-band parameter sets");
  }
  track_.inBandParameterSets = true;
  return Error();
}

Error MP4Writer::setMediaDataSize(uint64_t freeAt, uint64_t end) {
  // The media data box starts 8 bytes after freeAt, behind the 'free' box.
  const uint64_t size = end - (freeAt + 8);
  std::string field;
  if (size <= UINT32_MAX) {
    internal::AppendNumber(field, size, 4);
    return output_->Overwrite(freeAt + 8, field);
  }
  // Too large for 32 bits: the media data's header takes the 'free' box's place and gets a
  // 64-bit size.
  internal::AppendNumber(field, 1, 4);
  field += "mdat";
  // The new header is 4 + 4 + 8 = 16 bytes, just what the two old ones took, so no sample moves
  // and the chunk offsets stay right. The size now counts from freeAt.
  internal::AppendNumber(field, end - freeAt, 8);
  return output_->Overwrite(freeAt, field);
}

Error MP4Writer::moveUp(uint64_t offset, uint64_t shift) {
  // Kept before the loop below, whose appends raise written_.
  const uint64_t end = written_;
  std::string buffer(kMoveBytes, '\0');
  // The file grows by shift bytes first; then the bytes move from the back, each piece read
  // before anything is written over it.
  for (uint64_t left = shift; left > 0;) {
    const size_t n = std::min<uint64_t>(left, buffer.size());
    if (Error err = append(std::string_view(buffer.data(), n))) return err;
    left -= n;
  }
  // Going from the back matters when shift is smaller than the range: from the front, a piece
  // would land on bytes not read yet.
  for (uint64_t at = end; at > offset;) {
    const size_t n = std::min<uint64_t>(at - offset, buffer.size());
    at -= n;
    if (Error err = output_->ReadAt(at, std::span(buffer.data(), n))) return err;
    if (Error err = output_->Overwrite(at + shift, std::string_view(buffer.data(), n))) return err;
  }
  return Error();
}

Error MP4Writer::finishFastStart() {
  // The fragments' headers become 'free' boxes: their media data boxes stay where they are, as
  // the chunks of the complete movie box.
  for (uint64_t at : fragmentsAt_) {
    if (Error err = output_->Overwrite(at + 4, "free")) return err;
  }
  // The complete movie box takes the fragmented one's place and moves everything after it by
  // the difference, which moves every chunk and grows when the offsets then need 64 bits: it is
  // built until it fits the room it was built for, exactly or with a 'free' box after it.
  std::string movie;
  uint64_t shift = 0;
  for (;;) {
    movie = internal::Movie(info(), table_, shift);
    const uint64_t room = movieSize_ + shift;
    if (room == movie.size() || room >= movie.size() + 8) break;
    shift = movie.size() + (movie.size() < movieSize_ ? 8 : 0) - movieSize_;
  }
  if (const uint64_t rest = movieSize_ + shift - movie.size(); rest > 0) {
    internal::AppendNumber(movie, rest, 4);
    movie += "free";
    movie.append(rest - 8, '\0');
  }
  if (Error err = moveUp(movieAt_ + movieSize_, shift)) return err;
  return output_->Overwrite(movieAt_, movie);
}

Error MP4Writer::Finish(std::optional<int64_t> end) {
  if (finished_) return Error::New("the file is already finished");
  finished_ = true;
  if (end && *end - lastFrame_ <= UINT32_MAX) lastSampleUntil(*end);
  switch (layout_) {
    case Layout::kFragmented:
      return fragment_.empty() ? Error() : writeFragment();
    case Layout::kMovieAtEnd:
      if (Error err = setMediaDataSize(freeAt_, written_)) return err;
      return append(internal::Movie(info(), table_, 0));
    case Layout::kFastStart:
      if (!fragment_.empty()) {
        if (Error err = writeFragment()) return err;
      }
      return finishFastStart();
  }
  return Error();
}

}  // namespace tavrel::encoder::mp4
