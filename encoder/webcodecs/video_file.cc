/*
 * Puts a stream of encoded chunks into one container file. Start chooses MP4 or WebM by codec,
 * takes the stream's description from the first chunk and opens just one of the two writers; Write
 * and Finish then go by which writer is there. A chunk with a decoder configuration marks the
 * start of a segment, and written_ tells the first segment, which sets the description, from later
 * ones, which are compared with it.
 */
#include "encoder/webcodecs/video_file.h"

#include "encoder/av1/config.h"
#include "encoder/av1/obu.h"
#include "platform/text/format.h"

namespace tavrel::encoder::webcodecs {

using platform::Error;
using platform::Result;

namespace {

// The colour space in which the page's encoder converts the canvas's pixels: BT.709 in limited
// range, with sRGB's transfer (13), which the canvas's pixels have.
constexpr uint64_t kPrimaries = 1;
constexpr uint64_t kTransfer = 13;
constexpr uint64_t kMatrix = 1;

webm::WebMColour webmColour() {
  webm::WebMColour colour;
  colour.matrixCoefficients = kMatrix;
  colour.range = 1;  // limited
  colour.transferCharacteristics = kTransfer;
  colour.primaries = kPrimaries;
  return colour;
}

const char* webmCodecId(engine::Codec codec) {
  switch (codec) {
    case engine::Codec::kVP8:
      return webm::kCodecVP8;
    case engine::Codec::kAV1:
      return webm::kCodecAV1;
    default:
      return webm::kCodecVP9;
  }
}

// The segment-start chunk's decoder configuration as H.264 parameter sets.
Result<h264::AVCConfig> avcConfigOf(const EncodedChunk& chunk) {
  // A missing and an empty configuration fail alike, for the first chunk as for the first chunk of
  // a later segment.
  if (!chunk.config || chunk.config->empty()) {
    return Error::New("the encoder gave no H.264 decoder configuration (avcC)");
  }
  return h264::ParseAVCConfig(*chunk.config);
}

}  // namespace

// The first chunk's checks all come before a writer starts on output, so a stream refused for its
// configuration or its alpha leaves no partial header behind.
Result<VideoFile> VideoFile::Start(media::Output& output, engine::Codec codec, FrameSize size,
                                   media::FrameRate rate, const EncodedChunk& first,
                                   const std::optional<media::FrameRange>& part) {
  VideoFile file(codec, rate);
  if (engine::InMP4(codec)) {
    Result<h264::AVCConfig> config = avcConfigOf(first);
    if (!config.ok()) return config.error();
    mp4::Track track;
    track.width = static_cast<uint32_t>(size.width);
    track.height = static_cast<uint32_t>(size.height);
    track.rate = rate;
    // The dereference relies on avcConfigOf having succeeded above. The track takes the record as
    // it came, while the parsed form goes to avc_ for comparison with later segments.
    track.avcConfig = *first.config;
    const mp4::Layout layout = mp4::LayoutFor(output);
    // A fragmented file's movie box goes out first: it allows later segments' own parameter
    // sets from the start.
    track.inBandParameterSets = layout == mp4::Layout::kFragmented;
    track.colour = {.primaries = kPrimaries, .transfer = kTransfer, .matrix = kMatrix};
    track.part = part;
    Result<mp4::MP4Writer> writer = mp4::MP4Writer::Start(output, track, layout);
    if (!writer.ok()) return writer.error();
    file.mp4_.emplace(std::move(writer).value());
    file.avc_ = std::move(config).value();
    return file;
  }
  webm::WebMHeader header;
  header.muxingApp = header.writingApp = "ovk_encoder";
  header.codecId = webmCodecId(codec);
  if (first.alpha) {
    if (!engine::HoldsAlpha(codec)) {
      return Error::New(platform::Sprintf("%s video has no alpha stream here",
                                          engine::CodecName(codec)));
    }
    // The header's promise and the check of each later chunk in writeWebM must agree, so both are
    // set together.
    header.alpha = file.alpha_ = true;
  }
  if (codec == engine::Codec::kAV1) {
    // The track's codec private data comes from the bytes of the first key frame, not from its
    // config. The same bytes are kept because writeWebM compares later segments' sequence headers
    // with them.
    Result<std::string> record = av1::ConfigRecord(first.bytes);
    if (!record.ok()) return record.error().Wrap("the first AV1 key frame");
    header.codecPrivate = std::move(record).value();
    file.firstKeyFrame_ = first.bytes;
  }
  header.width = static_cast<uint64_t>(size.width);
  header.height = static_cast<uint64_t>(size.height);
  header.colour = webmColour();
  header.defaultDurationNs = rate.PeriodNs();
  header.part = part;
  Result<webm::WebMWriter> writer = webm::WebMWriter::Start(output, header);
  if (!writer.ok()) return writer.error();
  file.webm_.emplace(std::move(writer).value());
  return file;
}

Error VideoFile::Write(const EncodedChunk& chunk, int64_t frame) {
  Error err = mp4_ ? writeMP4(chunk, frame) : writeWebM(chunk, frame);
  // A failed write is not counted, so written_ stays 0 until the first chunk is in the file.
  if (!err) ++written_;
  return err;
}

Error VideoFile::writeWebM(const EncodedChunk& chunk, int64_t number) {
  webm::WebMFrame frame;
  frame.timeMs = rate_.FrameTimeMs(number);
  frame.key = chunk.key;
  frame.payload = chunk.bytes;
  // Compares both ways: a chunk without alpha in an alpha file fails, and so does one with alpha
  // in a file without it.
  if (chunk.alpha.has_value() != alpha_) {
    return Error::New(platform::Sprintf("frame %d %s an alpha chunk, unlike the first", number,
                                        alpha_ ? "lacks" : "has"));
  }
  if (alpha_) {
    // The frame only points at this addition through a span, so it has to stay alive until Write
    // returns.
    const webm::WebMBlockAddition addition{.id = 1, .data = *chunk.alpha};
    frame.additions = std::span(&addition, 1);
    return webm_->Write(frame);
  }
  if (codec_ != engine::Codec::kAV1) return webm_->Write(frame);
  // The first segment's own configuration is skipped by written_ > 0. SameSequenceHeader returns
  // an error when the headers differ, so the branch below is the failure.
  if (chunk.config && written_ > 0) {
    if (Error err = av1::SameSequenceHeader(firstKeyFrame_, chunk.bytes)) {
      return err.Wrap(platform::Sprintf(
          "the AV1 encoder of the segment from frame %d made another sequence header than the "
          "first segment's",
          written_));
    }
  }
  Result<std::string> payload = av1::BlockPayload(chunk.bytes);
  if (!payload.ok()) return payload.error().Wrap(platform::Sprintf("AV1 frame %d", written_));
  frame.payload = *payload;
  return webm_->Write(frame);
}

Error VideoFile::writeMP4(const EncodedChunk& chunk, int64_t frame) {
  // Declared out here because the sample built below must last until the Write at the end. Empty
  // means that the chunk's own bytes are written.
  std::string inBand;
  if (chunk.config && written_ > 0) {
    // Each later segment ends the one before it, whether or not its parameter sets turn out to
    // differ.
    if (Error err = mp4_->EndSegment()) return err;
    Result<h264::AVCConfig> config = avcConfigOf(chunk);
    if (!config.ok()) return config.error();
    // Reads the other way round from its name: the result is an error, true when the sets differ.
    if (h264::SameParameterSets(*avc_, *config)) {
      // This encoder's parameter sets differ from the first's: they go with its key frame.
      if (Error err = mp4_->UseInBandParameterSets()) return err;
      Result<std::string> sample = h264::WithParameterSets(*config, chunk.bytes);
      if (!sample.ok()) return sample.error();
      inBand = std::move(sample).value();
    }
  }
  return mp4_->Write(
      {.key = chunk.key, .data = inBand.empty() ? chunk.bytes : inBand, .frame = frame});
}

Error VideoFile::Finish(int64_t end) {
  if (mp4_) return mp4_->Finish(end);
  // The MP4 writer takes the end as a frame number, the WebM writer as milliseconds: at 15 frames
  // a second, end 12 is 800 ms.
  return webm_->Finish(rate_.DurationMs(end));
}

}  // namespace tavrel::encoder::webcodecs
