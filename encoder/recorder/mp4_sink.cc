/*
 * Turns the recorder's Annex B frames into MP4 samples. Start only checks the codec and fills in
 * the track; the MP4Writer is not created until the first key frame reaches Write, because the
 * track's 'avcC' record is made from that frame's parameter sets. From then on config_ and writer_
 * are both set, and the later frames rely on them.
 */
#include "encoder/recorder/mp4_sink.h"

#include <vector>

#include "encoder/h264/nal.h"
#include "platform/text/format.h"

namespace tavrel::encoder::recorder {

using platform::Error;

namespace {

// WebM's range code of full-range video.
constexpr uint64_t kFullRange = 2;

mp4::Colour colourOf(const webm::WebMColour& c) {
  mp4::Colour colour;
  // A value that the stream leaves out keeps the default of mp4::Colour.
  if (c.primaries) colour.primaries = static_cast<uint16_t>(*c.primaries);
  if (c.transferCharacteristics)
    colour.transfer = static_cast<uint16_t>(*c.transferCharacteristics);
  if (c.matrixCoefficients) colour.matrix = static_cast<uint16_t>(*c.matrixCoefficients);
  colour.fullRange = c.range == kFullRange;
  return colour;
}

bool parameterSetOrDelimiter(std::string_view nal) {
  const int type = h264::NalType(nal);
  return type == h264::kNalSps || type == h264::kNalPps || type == h264::kNalAud;
}

}  // namespace

Error MP4Sink::Start(const webm::WebMHeader& header) {
  if (header.codecId != kMatroskaH264) {
    return Error::New(platform::Sprintf("the recording is %q, not H.264", header.codecId));
  }
  track_.width = static_cast<uint32_t>(header.width);
  track_.height = static_cast<uint32_t>(header.height);
  track_.rate = rate_;
  track_.part = header.part;
  if (header.colour) track_.colour = colourOf(*header.colour);
  return Error();
}

// Sets config_ and writer_ last, so a failed step leaves both empty. The record goes into track_
// before the writer is started, since the writer is given the track there.
Error MP4Sink::start(const h264::AVCConfig& config) {
  platform::Result<std::string> record = h264::AVCConfigRecord(config);
  if (!record.ok()) return record.error();
  track_.avcConfig = *record;
  platform::Result<mp4::MP4Writer> writer =
      mp4::MP4Writer::Start(output_, track_, mp4::LayoutFor(output_));
  if (!writer.ok()) return writer.error();
  config_ = config;
  writer_.emplace(std::move(writer).value());
  return Error();
}

Error MP4Sink::Write(const webm::WebMFrame& frame, int64_t number) {
  const std::vector<std::string_view> nals = h264::SplitAnnexB(frame.payload);
  if (frame.key) {
    platform::Result<h264::AVCConfig> config = h264::AVCConfigOf(nals);
    if (!config.ok()) return config.error().Wrap("a key frame's parameter sets");
    if (!writer_) {
      if (Error err = start(*config)) return err;
    } else if (Error err = h264::SameParameterSets(*config_, *config)) {
      return err.Wrap("a key frame with other parameter sets than the first's");
    } else if (Error err = writer_->EndSegment()) {
      return err;
    }
  } else if (!writer_) {
    return Error::New("the recording does not start with a key frame");
  }
  // The buffer is reused, so without this the previous frame's units would stay in front of this
  // frame's.
  sample_.clear();
  for (std::string_view nal : nals) {
    // config_ is set by now: a first frame either went through start or has already failed above.
    if (!parameterSetOrDelimiter(nal))
      h264::AppendLengthPrefixed(sample_, nal, config_->lengthSize);
  }
  return writer_->Write({frame.key, sample_, number});
}

Error MP4Sink::Finish(int64_t end) { return writer_ ? writer_->Finish(end) : Error(); }

}  // namespace tavrel::encoder::recorder
