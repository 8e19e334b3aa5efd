// The boxes of an MP4 file with one H.264 video track: the file type, the movie box ('moov') with
// its sample table (complete, or empty for a fragmented file, with the fragments' defaults), a
// movie fragment's box ('moof'), and the media data box's header. Samples last whole frame
// periods: one, or more where frames of the video are missing after them. A complete file whose
// first sample comes after the video's start begins with an empty edit; a fragmented one says
// where its fragments start in their decode times. A file that holds a part of a longer video
// says which frames it holds in a box of its own in the movie's user data ('udta' 'ovkp': the
// first frame and the count, 64 bits each).
//
// Pure functions; safe to call from any thread.
#ifndef TAVREL_ENCODER_MP4_INTERNAL_BOXES_H_
#define TAVREL_ENCODER_MP4_INTERNAL_BOXES_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encoder/media/frame_range.h"

namespace tavrel::encoder::mp4::internal {

// The colour description of the 'colr' box of type 'nclx' (ISO/IEC 23091-2 code points).
struct Colour {
  uint16_t primaries = 1;  // BT.709
  uint16_t transfer = 1;   // BT.709
  uint16_t matrix = 1;     // BT.709
  bool fullRange = false;

  bool operator==(const Colour&) const = default;
};

// What the movie box says of the track apart from its samples.
struct TrackInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t timescale = 0;       // units per second of every time in the file
  uint32_t sampleDuration = 0;  // in timescale units
  std::string_view avcConfig;   // the AVCDecoderConfigurationRecord
  bool inBandParameterSets = false;
  Colour colour;
  std::optional<media::FrameRange> part;  // the frames of a longer video that the file holds
};

// Consecutive samples stored together, from offset in the file.
struct Chunk {
  uint64_t offset = 0;
  uint32_t samples = 0;
};

struct SampleTable {
  uint64_t startPeriods = 0;  // the frame periods before the first sample
  std::vector<uint32_t> sizes;
  std::vector<uint32_t> periods;      // each sample's duration in frame periods; past its end, one
  std::vector<uint32_t> syncSamples;  // numbered from 1
  std::vector<Chunk> chunks;
};

// One sample of a movie fragment.
struct FragmentSample {
  uint32_t size = 0;
  bool sync = false;
  uint32_t periods = 1;  // its duration in frame periods
};

// Appends value in big-endian order in bytes (at most 8) bytes.
void AppendNumber(std::string& out, uint64_t value, int bytes);

// A box: its 32-bit size, type and body.
std::string Box(std::string_view type, std::string_view body);
// A full box: Box with the version and 24 bits of flags before body.
std::string FullBox(std::string_view type, int version, uint32_t flags, std::string_view body);

std::string FileType(bool fragmented);

// The movie box of a complete file: the samples' chunk offsets moved by shift bytes (for the box
// placed in front of them), 64-bit where one would not fit in 32 bits.
std::string Movie(const TrackInfo& track, const SampleTable& table, uint64_t shift);
// The movie box of a fragmented file: no samples, and the fragments' defaults.
std::string FragmentedMovie(const TrackInfo& track);

// The box of fragment number sequence (from 1), whose samples start at decode time baseTime and
// follow it in a media data box whose header has mediaDataHeader bytes.
std::string MovieFragment(const TrackInfo& track, uint32_t sequence, uint64_t baseTime,
                          std::span<const FragmentSample> samples, size_t mediaDataHeader);

// The 8-byte header of a media data box of payload bytes, or the 16-byte one for a payload too
// large for it.
std::string MediaDataHeader(uint64_t payload);

}  // namespace tavrel::encoder::mp4::internal

#endif  // TAVREL_ENCODER_MP4_INTERNAL_BOXES_H_
