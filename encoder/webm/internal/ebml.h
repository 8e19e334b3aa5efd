// EBML element encoding: the few element kinds the WebM writer emits, appended to a string.
//
// All functions are pure and safe to call from any thread.
#ifndef TAVREL_ENCODER_WEBM_INTERNAL_EBML_H_
#define TAVREL_ENCODER_WEBM_INTERNAL_EBML_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::encoder::webm::internal {

// Element ids, marker bits included, as the WebM format numbers them.
enum : uint32_t {
  kEbmlId = 0x1A45DFA3,
  kEbmlVersionId = 0x4286,
  kEbmlReadVersionId = 0x42F7,
  kEbmlMaxIdLengthId = 0x42F2,
  kEbmlMaxSizeLengthId = 0x42F3,
  kDocTypeId = 0x4282,
  kDocTypeVersionId = 0x4287,
  kDocTypeReadVersionId = 0x4285,
  kSegmentId = 0x18538067,
  kSeekHeadId = 0x114D9B74,
  kSeekId = 0x4DBB,
  kSeekIdId = 0x53AB,
  kSeekPositionId = 0x53AC,
  kInfoId = 0x1549A966,
  kTimecodeScaleId = 0x2AD7B1,
  kDurationId = 0x4489,
  kMuxingAppId = 0x4D80,
  kWritingAppId = 0x5741,
  kTracksId = 0x1654AE6B,
  kTrackEntryId = 0xAE,
  kTrackNumberId = 0xD7,
  kTrackUidId = 0x73C5,
  kTrackTypeId = 0x83,
  kMaxBlockAdditionId = 0x55EE,
  kCodecIdId = 0x86,
  kCodecPrivateId = 0x63A2,
  kDefaultDurationId = 0x23E383,
  kVideoId = 0xE0,
  kPixelWidthId = 0xB0,
  kPixelHeightId = 0xBA,
  kAlphaModeId = 0x53C0,
  kColourId = 0x55B0,
  kMatrixCoefficientsId = 0x55B1,
  kBitsPerChannelId = 0x55B2,
  kChromaSubsamplingHorzId = 0x55B3,
  kChromaSubsamplingVertId = 0x55B4,
  kRangeId = 0x55B9,
  kTransferCharacteristicsId = 0x55BA,
  kPrimariesId = 0x55BB,
  kClusterId = 0x1F43B675,
  kTimecodeId = 0xE7,
  kBlockGroupId = 0xA0,
  kBlockId = 0xA1,
  kBlockAdditionsId = 0x75A1,
  kBlockMoreId = 0xA6,
  kBlockAddIdId = 0xEE,
  kBlockAdditionalId = 0xA5,
  kReferenceBlockId = 0xFB,
  kCuesId = 0x1C53BB6B,
  kCuePointId = 0xBB,
  kCueTimeId = 0xB3,
  kCueTrackPositionsId = 0xB7,
  kCueTrackId = 0xF7,
  kCueClusterPositionId = 0xF1,
  kVoidId = 0xEC,
  kTagsId = 0x1254C367,
  kTagId = 0x7373,
  kTargetsId = 0x63C0,
  kSimpleTagId = 0x67C8,
  kTagNameId = 0x45A3,
  kTagStringId = 0x4487,
};

// The size field of an element whose end is not known when it starts, in 8 bytes.
inline constexpr std::string_view kUnknownSize8{"\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8};

void AppendId(std::string& out, uint32_t id);
// size as the shortest variable-length size field.
void AppendSize(std::string& out, uint64_t size);
// size as an 8-byte size field. REQUIRES: size < 2^56 - 1.
void AppendSize8(std::string& out, uint64_t size);

// Whole elements: an id, a size and the value.
void AppendUint(std::string& out, uint32_t id, uint64_t value);
void AppendInt(std::string& out, uint32_t id, int64_t value);
void AppendFloat(std::string& out, uint32_t id, double value);
// An 8-byte unsigned integer, so that it can be overwritten by another of any value.
void AppendUint8Bytes(std::string& out, uint32_t id, uint64_t value);
void AppendBytes(std::string& out, uint32_t id, std::string_view value);
// A master element around body, which holds its children already encoded.
inline void AppendMaster(std::string& out, uint32_t id, std::string_view body) {
  AppendBytes(out, id, body);
}
// A Void element that takes exactly length bytes. REQUIRES: 2 <= length <= 2^14.
void AppendVoid(std::string& out, size_t length);

// The number of bytes of an element with the given id and value length.
size_t ElementLength(uint32_t id, uint64_t valueLength);

}  // namespace tavrel::encoder::webm::internal

#endif  // TAVREL_ENCODER_WEBM_INTERNAL_EBML_H_
