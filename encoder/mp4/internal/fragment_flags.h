// The flags of a movie fragment's boxes that say which of their fields are present, and the
// sample flags that tell sync samples: what the writer writes and the reader reads.
#ifndef TAVREL_ENCODER_MP4_INTERNAL_FRAGMENT_FLAGS_H_
#define TAVREL_ENCODER_MP4_INTERNAL_FRAGMENT_FLAGS_H_

#include <cstdint>

namespace tavrel::encoder::mp4::internal {

// tfhd: a base data offset, a sample description index, default duration, size and flags; data
// offsets that count from the fragment's own box.
inline constexpr uint32_t kBaseDataOffset = 0x01;
inline constexpr uint32_t kDescriptionIndex = 0x02;
inline constexpr uint32_t kDefaultDuration = 0x08;
inline constexpr uint32_t kDefaultSize = 0x10;
inline constexpr uint32_t kDefaultFlags = 0x20;
inline constexpr uint32_t kBaseIsMoof = 0x020000;

// trun: a data offset, the first sample's flags; every sample's duration, size, flags and
// composition offset.
inline constexpr uint32_t kDataOffset = 0x01;
inline constexpr uint32_t kFirstSampleFlags = 0x04;
inline constexpr uint32_t kSampleDuration = 0x100;
inline constexpr uint32_t kSampleSize = 0x200;
inline constexpr uint32_t kSampleFlags = 0x400;
inline constexpr uint32_t kCompositionOffset = 0x800;

// Sample flags: sample_is_non_sync_sample.
inline constexpr uint32_t kNonSync = 0x10000;

}  // namespace tavrel::encoder::mp4::internal

#endif  // TAVREL_ENCODER_MP4_INTERNAL_FRAGMENT_FLAGS_H_
