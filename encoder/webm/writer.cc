/*
 * Turns header values and frames into EBML bytes and appends them to an output, one append for the
 * header and one for each frame. Elements are built in strings from the inside out, because an
 * element's size stands before its content. On a seekable output the header reserves fixed-length
 * places, and closeCluster() and Finish() overwrite them once the values are known. Those
 * overwrites depend on written_ and the positions saved from it, so the order of appending and
 * measuring matters. Start comes first, then Write for the frames in time order, then Finish once.
 */
#include "encoder/webm/writer.h"

#include <limits>

#include "encoder/webm/internal/ebml.h"

namespace tavrel::encoder::webm {

using platform::Error;
namespace ebml = internal;

namespace {

constexpr uint64_t kTimecodeScaleNs = 1'000'000;  // block times are milliseconds
constexpr int64_t kMaxRelativeTimeMs = std::numeric_limits<int16_t>::max();
// A seek head with three entries (info, tracks, cues) of 8-byte positions.
constexpr size_t kSeekEntryLength = 2 + 1 + (2 + 1 + 4) + (2 + 1 + 8);
// Three entries of 21 bytes make 63, which fits a one-byte size, so the whole is 4 + 1 + 63 = 68
// bytes. It must match what appendSeek() writes, or the seek head would not fit its place.
constexpr size_t kSeekHeadLength = 4 + 1 + 3 * kSeekEntryLength;
// A duration element: 2-byte id, 1-byte size, 8-byte float.
constexpr size_t kDurationLength = 2 + 1 + 8;

std::string ebmlHeader() {
  std::string body;
  ebml::AppendUint(body, ebml::kEbmlVersionId, 1);
  ebml::AppendUint(body, ebml::kEbmlReadVersionId, 1);
  ebml::AppendUint(body, ebml::kEbmlMaxIdLengthId, 4);
  ebml::AppendUint(body, ebml::kEbmlMaxSizeLengthId, 8);
  ebml::AppendBytes(body, ebml::kDocTypeId, "webm");
  ebml::AppendUint(body, ebml::kDocTypeVersionId, 4);
  ebml::AppendUint(body, ebml::kDocTypeReadVersionId, 2);
  std::string out;
  ebml::AppendMaster(out, ebml::kEbmlId, body);
  return out;
}

// A value of 0 is still written; only an absent one leaves the element out.
void appendOptional(std::string& out, uint32_t id, const std::optional<uint64_t>& value) {
  if (value) ebml::AppendUint(out, id, *value);
}

std::string colour(const WebMColour& c) {
  std::string body;
  appendOptional(body, ebml::kMatrixCoefficientsId, c.matrixCoefficients);
  appendOptional(body, ebml::kBitsPerChannelId, c.bitsPerChannel);
  appendOptional(body, ebml::kChromaSubsamplingHorzId, c.chromaSubsamplingHorz);
  appendOptional(body, ebml::kChromaSubsamplingVertId, c.chromaSubsamplingVert);
  appendOptional(body, ebml::kRangeId, c.range);
  appendOptional(body, ebml::kTransferCharacteristicsId, c.transferCharacteristics);
  appendOptional(body, ebml::kPrimariesId, c.primaries);
  return body;
}

std::string tracks(const WebMHeader& h) {
  std::string video;
  ebml::AppendUint(video, ebml::kPixelWidthId, h.width);
  ebml::AppendUint(video, ebml::kPixelHeightId, h.height);
  if (h.alpha) ebml::AppendUint(video, ebml::kAlphaModeId, 1);
  if (h.colour) ebml::AppendMaster(video, ebml::kColourId, colour(*h.colour));
  std::string entry;
  ebml::AppendUint(entry, ebml::kTrackNumberId, h.trackNumber);
  ebml::AppendUint(entry, ebml::kTrackUidId, h.trackUid);
  ebml::AppendUint(entry, ebml::kTrackTypeId, 1);  // video
  // Declares the highest block addition id in use: the alpha plane travels as addition 1.
  if (h.alpha) ebml::AppendUint(entry, ebml::kMaxBlockAdditionId, 1);
  ebml::AppendBytes(entry, ebml::kCodecIdId, h.codecId);
  if (!h.codecPrivate.empty()) ebml::AppendBytes(entry, ebml::kCodecPrivateId, h.codecPrivate);
  if (h.defaultDurationNs != 0)
    ebml::AppendUint(entry, ebml::kDefaultDurationId, h.defaultDurationNs);
  ebml::AppendMaster(entry, ebml::kVideoId, video);
  std::string list;
  ebml::AppendMaster(list, ebml::kTrackEntryId, entry);
  std::string out;
  ebml::AppendMaster(out, ebml::kTracksId, list);
  return out;
}

// Writes the id as four big-endian bytes, which suits the four-byte ids of info, tracks and cues.
// The position takes 8 bytes whatever its value, so an entry's length is known before the position
// is.
void appendSeek(std::string& out, uint32_t id, uint64_t position) {
  std::string body;
  ebml::AppendBytes(body, ebml::kSeekIdId,
                    std::string{static_cast<char>(id >> 24), static_cast<char>(id >> 16),
                                static_cast<char>(id >> 8), static_cast<char>(id)});
  ebml::AppendUint8Bytes(body, ebml::kSeekPositionId, position);
  ebml::AppendMaster(out, ebml::kSeekId, body);
}

// The block's header: track number (below 127, one byte), 16-bit relative time, no flags.
constexpr size_t kBlockHeaderLength = 1 + 2 + 1;

// The track number is coded like an element size, so track 1 becomes the single byte 0x81. The
// time is a big-endian 16-bit number: 300 ms is written as 01 2C. needsCluster() keeps relativeMs
// within its range.
void appendBlock(std::string& out, uint64_t track, int64_t relativeMs, std::string_view payload) {
  ebml::AppendId(out, ebml::kBlockId);
  ebml::AppendSize(out, kBlockHeaderLength + payload.size());
  ebml::AppendSize(out, track);
  out.push_back(static_cast<char>(static_cast<uint16_t>(relativeMs) >> 8));
  out.push_back(static_cast<char>(relativeMs));
  // No flags means no lacing. In a BlockGroup a key frame is marked by the absence of a reference,
  // not by a flag here.
  out.push_back(0);
  out.append(payload);
}

std::string blockAdditions(std::span<const WebMBlockAddition> additions) {
  std::string body;
  for (const WebMBlockAddition& a : additions) {
    std::string more;
    ebml::AppendUint(more, ebml::kBlockAddIdId, a.id);
    ebml::AppendBytes(more, ebml::kBlockAdditionalId, a.data);
    ebml::AppendMaster(body, ebml::kBlockMoreId, more);
  }
  return body;
}

// The Tags element that names the frames of a longer video the file holds, for the whole
// segment (empty targets).
std::string partTags(media::FrameRange part) {
  std::string simple;
  ebml::AppendBytes(simple, ebml::kTagNameId, kPartFramesTag);
  ebml::AppendBytes(simple, ebml::kTagStringId, media::FrameRangeText(part));
  std::string tag;
  ebml::AppendMaster(tag, ebml::kTargetsId, "");
  ebml::AppendMaster(tag, ebml::kSimpleTagId, simple);
  std::string tags;
  ebml::AppendMaster(tags, ebml::kTagId, tag);
  std::string out;
  ebml::AppendMaster(out, ebml::kTagsId, tags);
  return out;
}

}  // namespace

// The range check keeps the track number to one byte, which kBlockHeaderLength counts on. It comes
// before any output, so a refused header writes nothing.
platform::Result<WebMWriter> WebMWriter::Start(media::Output& output, const WebMHeader& header) {
  if (header.trackNumber == 0 || header.trackNumber >= 127) {
    return Error::New("track number out of range");
  }
  WebMWriter writer(output);
  if (Error err = writer.writeHeader(header)) return err;
  return writer;
}

// Offsets in out serve as positions in the output because nothing has been appended before it.
Error WebMWriter::writeHeader(const WebMHeader& header) {
  trackNumber_ = header.trackNumber;
  const bool seekable = output_->Seekable();
  std::string out = ebmlHeader();
  ebml::AppendId(out, ebml::kSegmentId);
  out.append(ebml::kUnknownSize8);
  segmentData_ = out.size();
  if (seekable) {
    seekHeadAt_ = out.size();
    ebml::AppendVoid(out, kSeekHeadLength);
  }
  std::string info;
  ebml::AppendUint(info, ebml::kTimecodeScaleId, kTimecodeScaleNs);
  if (seekable) {
    // Relative to info for now, since the length of what will precede info is not yet known.
    durationAt_ = info.size();
    ebml::AppendVoid(info, kDurationLength);
  }
  ebml::AppendBytes(info, ebml::kMuxingAppId, header.muxingApp);
  ebml::AppendBytes(info, ebml::kWritingAppId, header.writingApp);
  infoPosition_ = out.size() - segmentData_;
  ebml::AppendMaster(out, ebml::kInfoId, info);
  // info is now the tail of out, so its start is out.size() - info.size(), however long its size
  // field is. With 200 bytes in out, 60 in info and an offset of 7, the duration lies at 140 + 7 =
  // 147.
  if (seekable) durationAt_ += out.size() - info.size();
  tracksPosition_ = out.size() - segmentData_;
  out.append(tracks(header));
  if (header.part) out.append(partTags(*header.part));
  return append(out);
}

// written_ grows only after the output has taken the bytes.
Error WebMWriter::append(std::string_view bytes) {
  if (Error err = output_->Append(bytes)) return err;
  written_ += bytes.size();
  return Error();
}

// At one frame per second, a cluster that starts at 0 keeps the frame at 32000 ms, and the one at
// 33000 ms starts the next.
bool WebMWriter::needsCluster(const WebMFrame& frame) const {
  return frame.key || !clusterTimeMs_ || frame.timeMs - *clusterTimeMs_ > kMaxRelativeTimeMs;
}

// The content runs from behind the 8-byte size field to written_: with the field at 304 and 1312
// bytes written, the size is 1312 - 312 = 1000. Call it before anything that follows the cluster
// is appended, or those bytes would count as part of it.
Error WebMWriter::closeCluster() {
  if (!clusterTimeMs_ || !output_->Seekable()) return Error();
  std::string size;
  ebml::AppendSize8(size, written_ - (clusterSizeAt_ + 8));
  return output_->Overwrite(clusterSizeAt_, size);
}

Error WebMWriter::Write(const WebMFrame& frame) {
  // Equal times are accepted. Because time never goes back, a block's time relative to its cluster
  // is never negative.
  if (frame.timeMs < 0 || (previousTimeMs_ && frame.timeMs < *previousTimeMs_)) {
    return Error::New("frame time out of order");
  }
  block_.clear();
  const bool newCluster = needsCluster(frame);
  if (newCluster) {
    if (Error err = closeCluster()) return err;
    ebml::AppendId(block_, ebml::kClusterId);
    block_.append(ebml::kUnknownSize8);
    ebml::AppendUint(block_, ebml::kTimecodeId, static_cast<uint64_t>(frame.timeMs));
  }
  const int64_t clusterTime = newCluster ? frame.timeMs : *clusterTimeMs_;
  // What follows the block in its group; the payload is copied once, into block_.
  std::string rest;
  if (!frame.additions.empty()) {
    ebml::AppendMaster(rest, ebml::kBlockAdditionsId, blockAdditions(frame.additions));
  }
  // A group without a reference reads as a key frame, so every other frame needs one. A frame at
  // 67 ms after one at 33 ms gets -34.
  if (!frame.key) {
    // The first frame written refers to a time just before it when it is not a key frame (what
    // it depends on lies outside the file), so that it never reads as one.
    ebml::AppendInt(rest, ebml::kReferenceBlockId,
                    previousTimeMs_ ? *previousTimeMs_ - frame.timeMs : -1);
  }
  ebml::AppendId(block_, ebml::kBlockGroupId);
  // The group's size precedes the block, so it is computed ahead and must equal what the next two
  // steps append. A 100-byte payload makes a block of 1 + 1 + 104 = 106 bytes, which is the
  // group's size for a key frame without additions.
  ebml::AppendSize(
      block_,
      ebml::ElementLength(ebml::kBlockId, kBlockHeaderLength + frame.payload.size()) + rest.size());
  appendBlock(block_, trackNumber_, frame.timeMs - clusterTime, frame.payload);
  block_.append(rest);
  // Taken before the append, which moves written_ past the cluster's start.
  const uint64_t clusterAt = written_;
  if (Error err = append(block_)) return err;
  // The cluster's state changes only once its bytes are out. The size field lies 4 bytes in,
  // behind the cluster's id, and the cue's position counts from the segment's data.
  if (newCluster) {
    clusterTimeMs_ = frame.timeMs;
    clusterSizeAt_ = clusterAt + 4;
    if (frame.key) cues_.push_back({frame.timeMs, clusterAt - segmentData_});
  }
  previousTimeMs_ = frame.timeMs;
  return Error();
}

// With cues, the three entries fill the 68 reserved bytes exactly. Without them the element takes
// 47 bytes and a void covers the other 21, so that the parser finds a valid element right behind
// it.
std::string WebMWriter::seekHead(uint64_t cuesPosition) const {
  std::string entries;
  appendSeek(entries, ebml::kInfoId, infoPosition_);
  appendSeek(entries, ebml::kTracksId, tracksPosition_);
  if (!cues_.empty()) appendSeek(entries, ebml::kCuesId, cuesPosition);
  std::string out;
  ebml::AppendMaster(out, ebml::kSeekHeadId, entries);
  if (out.size() < kSeekHeadLength) ebml::AppendVoid(out, kSeekHeadLength - out.size());
  return out;
}

Error WebMWriter::Finish(double durationMs) {
  if (!output_->Seekable()) return Error();
  // Must run before the cues are appended, while written_ is still the end of the last cluster.
  if (Error err = closeCluster()) return err;
  // The place where the cues will start, saved before they are appended.
  const uint64_t cuesPosition = written_ - segmentData_;
  // Without a key frame there is nothing to point at, and a Cues element may not be empty.
  if (!cues_.empty()) {
    std::string points;
    for (const Cue& cue : cues_) {
      std::string positions;
      ebml::AppendUint(positions, ebml::kCueTrackId, trackNumber_);
      ebml::AppendUint(positions, ebml::kCueClusterPositionId, cue.clusterPosition);
      std::string point;
      ebml::AppendUint(point, ebml::kCueTimeId, static_cast<uint64_t>(cue.timeMs));
      ebml::AppendMaster(point, ebml::kCueTrackPositionsId, positions);
      ebml::AppendMaster(points, ebml::kCuePointId, point);
    }
    std::string cues;
    ebml::AppendMaster(cues, ebml::kCuesId, points);
    if (Error err = append(cues)) return err;
  }
  std::string duration;
  ebml::AppendFloat(duration, ebml::kDurationId, durationMs);
  // Fills the 11 reserved bytes exactly, so the muxing app behind them stays intact.
  if (Error err = output_->Overwrite(durationAt_, duration)) return err;
  if (Error err = output_->Overwrite(seekHeadAt_, seekHead(cuesPosition))) return err;
  std::string size;
  ebml::AppendSize8(size, written_ - segmentData_);
  // Comes last, so the size includes the cues, and a failure in an earlier step leaves the segment
  // with its unknown size. The size field is the 8 bytes just before the segment's data.
  return output_->Overwrite(segmentData_ - 8, size);
}

}  // namespace tavrel::encoder::webm
