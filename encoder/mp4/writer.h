// An MP4 writer for one H.264 video track at a fixed frame rate: fed the track's description and
// then its samples in presentation order (no reordering, as the browsers' realtime encoders
// give), it writes a file in one of three layouts:
//  - fast start, on a file it can read back: the file is written fragmented (as below) while the
//    samples come, so that a file cut short (a kill, a full disk) plays every fragment written;
//    at Finish the fragments' headers become 'free' boxes and the complete movie box ('moov',
//    the sample table, whose chunks are the fragments' media data) takes the fragmented one's
//    place in front, the samples moving towards the end a bounded buffer at a time to make room,
//    so that players start without reading the whole file;
//  - the movie box at the end, on a file that can only be written in place: at Finish the media
//    data box gets its size and the movie box follows it;
//  - fragmented, on a pipe: a movie box without samples goes out first, then each segment as a
//    movie fragment ('moof' and 'mdat') when the segment ends, or earlier once its samples reach
//    kMaxFragmentBytes, so that a player plays the file as it arrives.
// A segment starts with a key frame. Sample times are exact: the time scale is a multiple of the
// rate's numerator, and each sample lasts a whole number of frame periods. Samples are frames 0,
// 1, 2, ... at the rate unless they say which frames they are: then a sample lasts until the
// next one's frame (the last until the end that Finish is given), and the video starts at its
// first sample's frame's time (a complete file has an empty edit before it; a fragmented one's
// first fragment starts at that decode time). Chunk offsets count from
// the output's first byte, which is taken to be the file's.
//
// An MP4Writer is used from one thread at a time; it does not own its output.
#ifndef TAVREL_ENCODER_MP4_WRITER_H_
#define TAVREL_ENCODER_MP4_WRITER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoder/media/frame_range.h"
#include "encoder/media/frame_rate.h"
#include "encoder/media/output.h"
#include "encoder/mp4/internal/boxes.h"
#include "platform/error.h"

namespace tavrel::encoder::mp4 {

enum class Layout { kFastStart, kMovieAtEnd, kFragmented };

// The layout for output: fast start on a readable output, the movie box at the end on another
// seekable one, fragmented elsewhere.
Layout LayoutFor(const media::Output& output);

using Colour = internal::Colour;

struct Track {
  uint32_t width = 0;
  uint32_t height = 0;
  media::FrameRate rate;
  // The AVCDecoderConfigurationRecord: WebCodecs' description, or h264::AVCConfigRecord.
  std::string avcConfig;
  // Whether samples may carry parameter sets other than avcConfig's ('avc3' instead of 'avc1').
  bool inBandParameterSets = false;
  Colour colour;
  // The frames of a longer video that the file holds, which its movie box then names.
  std::optional<media::FrameRange> part;
};

// One frame: NAL units each after its size, in the length avcConfig gives. The view needs to
// live only for the call that writes it.
struct Sample {
  bool key = false;
  std::string_view data;
  std::optional<int64_t> frame;  // its frame number at the rate; none: the previous sample's + 1
};

// A fragment's samples are held until it is written.
inline constexpr size_t kMaxFragmentBytes = 16 << 20;

class MP4Writer {
 public:
  // Writes the start of the file in layout to output, which must outlive the writer. Fails when
  // the output does not allow the layout, on a bad track (no size, a record that does not parse,
  // a rate too fine for 32-bit times), and when the output fails.
  [[nodiscard]] static platform::Result<MP4Writer> Start(media::Output& output, const Track& track,
                                                         Layout layout);

  // Writes sample. Fails when it is empty, not length-prefixed NAL units, not a key frame where a
  // segment starts or not after the previous sample's frame, after Finish, and when the output
  // fails; nothing of the sample is kept then.
  platform::Error Write(const Sample& sample);

  // Ends the current segment: the next sample starts one. A fragmented file gets the segment's
  // fragment.
  platform::Error EndSegment();

  // Makes the track 'avc3', whose samples may carry their own parameter sets: for a later
  // segment whose encoder's parameter sets differ (h264::SameParameterSets), its key frame with
  // them in front (h264::WithParameterSets). Fails on a fragmented file started without
  // inBandParameterSets, whose movie box is already out.
  platform::Error UseInBandParameterSets();

  // Completes the file: the last fragment, or the movie box (in front of the samples in fast
  // start, where an output failing while the samples move leaves the file unplayable; before
  // that, a failed write leaves the fragments written). The last
  // sample lasts until frame end, when that is after it, else one frame period. Call it once,
  // after the last Write.
  platform::Error Finish(std::optional<int64_t> end = std::nullopt);

  // The bytes appended so far.
  uint64_t BytesWritten() const { return written_; }

 private:
  MP4Writer(media::Output& output, const Track& track, Layout layout, int lengthSize);
  platform::Error append(std::string_view bytes);
  // Makes the last sample, when it is still held, last until frame end.
  void lastSampleUntil(int64_t end);
  platform::Error writeFragment();
  // Gives the media data box after the 'free' box at freeAt, up to end, its size.
  platform::Error setMediaDataSize(uint64_t freeAt, uint64_t end);
  // Moves the bytes from offset on by shift bytes, towards the end.
  platform::Error moveUp(uint64_t offset, uint64_t shift);
  platform::Error finishFastStart();
  internal::TrackInfo info() const;
  // Whether the samples go out in fragments (kept until the fragment is written), and whether
  // a sample table is kept for a complete movie box.
  bool fragmented() const { return layout_ != Layout::kMovieAtEnd; }
  bool indexed() const { return layout_ != Layout::kFragmented; }

  media::Output* output_;
  Track track_;
  Layout layout_;
  int lengthSize_;
  uint32_t timescale_ = 0;
  uint32_t sampleDuration_ = 0;
  uint64_t written_ = 0;
  uint64_t samples_ = 0;
  int64_t lastFrame_ = -1;  // the last sample's frame number
  bool segmentStarts_ = true;
  bool finished_ = false;
  // The movie box at the end: where the 'free' box before the media data is.
  uint64_t freeAt_ = 0;
  // Complete files: the sample table.
  internal::SampleTable table_;
  // Fast start: where the fragmented movie box is, its size, and where each fragment starts.
  uint64_t movieAt_ = 0;
  uint64_t movieSize_ = 0;
  std::vector<uint64_t> fragmentsAt_;
  // Fragmented files: the fragment being gathered.
  uint32_t fragments_ = 0;
  int64_t fragmentStart_ = 0;  // its first sample's frame number
  std::vector<internal::FragmentSample> fragment_;
  std::string fragmentData_;
};

}  // namespace tavrel::encoder::mp4

#endif  // TAVREL_ENCODER_MP4_WRITER_H_
