// An MP4 reader for a file of one H.264 video track: the track's description and the index of its
// samples (where each one's bytes are, its times and key flag), in decode order, from either
//  - a complete file: a movie box ('moov', in front of the samples or after them) whose sample
//    table ('stsz', 'stsc', 'stco' or 'co64', 'stts', 'ctts', 'stss') lists every sample; or
//  - a fragmented file: a movie box with 'mvex' and then movie fragments ('moof' with 'traf',
//    'tfhd', 'tfdt' and 'trun'), each followed by its media data.
// Of the track's edit list only an empty edit at its start is read (the time before the first
// sample, as MP4Writer writes it for a part of a longer video); of the movie's user data, the
// part of a longer video that the file says it holds and its frame period ('ovkp', as MP4Writer
// writes it).
// The reader loads only the movie and fragment boxes, never the media data, which the caller
// reads by the samples' offsets (ReadSample).
//
// The input is not trusted: every size and count is checked against the box that holds it, every
// sample against the end of the file and all samples' bytes together against its size (samples
// share no bytes, so there are never more of them than bytes), an index box larger than
// kMaxIndexBoxBytes, more than kMaxSamples samples or a sample larger than kMaxSampleBytes fail,
// and nothing is allocated beyond what the boxes read hold. A file
// that is cut short, a second track, a track that is not H.264 video, or a box that does not
// parse fail with an error naming the box.
//
// ReadMP4 runs on the calling thread; a Source is used from one thread at a time.
#ifndef TAVREL_ENCODER_MP4_READER_H_
#define TAVREL_ENCODER_MP4_READER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encoder/media/frame_range.h"
#include "encoder/mp4/internal/boxes.h"
#include "platform/error.h"

namespace tavrel::encoder::mp4 {

// Where the reader takes a file's bytes from, by offset from its first byte.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t Size() const = 0;
  // Fills buffer with the bytes from offset; fails on a read past Size() too.
  virtual platform::Error ReadAt(uint64_t offset, std::span<char> buffer) = 0;
};

// A file held in memory, which must outlive the source.
class BytesSource : public Source {
 public:
  explicit BytesSource(std::string_view bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  platform::Error ReadAt(uint64_t offset, std::span<char> buffer) override;

 private:
  std::string_view bytes_;
};

// A regular file open for reading, which the source does not own; its size is taken at Open.
class FdSource : public Source {
 public:
  [[nodiscard]] static platform::Result<FdSource> Open(int fd);
  uint64_t Size() const override { return size_; }
  platform::Error ReadAt(uint64_t offset, std::span<char> buffer) override;

 private:
  FdSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

// A movie or fragment box larger than this fails; the media data has no limit.
inline constexpr uint64_t kMaxIndexBoxBytes = uint64_t{64} << 20;
// More samples than this fail (some 6 days at 30 frames a second).
inline constexpr uint64_t kMaxSamples = uint64_t{1} << 24;
// A larger sample fails: a frame is read whole, and no encoder here writes one near this size
// (an uncompressed 3840x2160 frame in I420 is 12 MiB).
inline constexpr uint32_t kMaxSampleBytes = uint32_t{64} << 20;

// One sample. Times are in the track's time scale.
struct MP4Sample {
  uint64_t offset = 0;  // of its first byte, from the file's first byte
  uint32_t size = 0;    // never 0
  uint64_t decodeTime = 0;
  uint32_t duration = 0;
  int32_t compositionOffset = 0;  // presentation time minus decode time
  bool key = false;               // a sync sample

  bool operator==(const MP4Sample&) const = default;
};

struct MP4Track {
  uint32_t width = 0;  // of the sample description
  uint32_t height = 0;
  uint32_t timescale = 0;  // the track's units per second
  // The AVCDecoderConfigurationRecord ('avcC'), which h264::ParseAVCConfig reads.
  std::string avcConfig;
  // The sample description is 'avc3': samples may carry their own parameter sets.
  bool inBandParameterSets = false;
  std::optional<internal::Colour> colour;  // from an 'nclx' colour box, when there is one
  bool fragmented = false;
  // The presentation time before the first sample, in the track's time scale: a leading empty
  // edit's length (a fragmented file's first fragment starts at its decode time instead).
  uint64_t startTime = 0;
  std::optional<media::FrameRange> part;  // the frames of a longer video that the file holds
  uint32_t framePeriod = 0;  // one frame's length in the time scale, as a part records it; or 0
  std::vector<MP4Sample> samples;  // in decode order
};

// Reads the track's description and sample index of the MP4 file in source.
[[nodiscard]] platform::Result<MP4Track> ReadMP4(Source& source);

// Reads sample's bytes from source into payload, which gets its size.
platform::Error ReadSample(Source& source, const MP4Sample& sample, std::string& payload);

}  // namespace tavrel::encoder::mp4

#endif  // TAVREL_ENCODER_MP4_READER_H_
