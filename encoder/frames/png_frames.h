// Cutting a byte stream of PNG files written back to back into frames, and reading a frame's
// pixel size from its header.
//
// A frame starts at the 8-byte PNG signature. Where the PNG chunk structure is intact it runs,
// chunk by chunk, to its IEND chunk and is handed on as soon as that has arrived; a signature
// inside a chunk whose CRC matches is part of the image. Where the structure is broken (a chunk
// type that is not four letters, a chunk longer than 64 MiB, a CRC that does not match), the
// frame runs up to the next signature (or to the end of the input). Bytes outside frames are
// dropped, or marked in the queue (SplitOptions). The splitter runs on its own thread, the only
// producer of its frame queue, which it closes when the input ends, a read fails, or the
// splitter is destroyed. frames(), Err(), BytesRead() and CutOff() may be used from any thread;
// getPNGDimensions is a pure function.
#ifndef TAVREL_ENCODER_FRAMES_PNG_FRAMES_H_
#define TAVREL_ENCODER_FRAMES_PNG_FRAMES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error.h"
#include "platform/sync/chan.h"

namespace tavrel::encoder::frames {

namespace internal {
struct SplitterState;
}

// The 8 bytes with which every PNG file starts.
inline constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1a\n", 8);

// The number of frames the splitter may have queued before it waits for the reader.
inline constexpr size_t kFrameQueueCapacity = 5;

// The longest frame queued: more than the largest image that decodes takes as PNG (16384x4096
// pixels of 16-bit RGBA, stored without compression, 513 MiB). The bytes of a frame that runs on
// past it are dropped, up to the next signature, as bytes outside the frames are.
inline constexpr size_t kMaxFrameBytes = size_t{576} << 20;

struct SplitOptions {
  // Each run of bytes outside the frames (before the first, between two, after the last) is
  // queued as an empty frame in its place, so that the reader can count it as an image that is
  // not PNG. Otherwise such bytes are dropped unseen.
  bool markDropped = false;
  // Only the frames (marks included) numbered first .. first + count - 1, counted from 0 in input
  // order, are queued: the ones before are cut out and dropped, and once the last of the range is
  // queued the input is read no further and the queue ends. count absent: to the end.
  int64_t first = 0;
  std::optional<int64_t> count;
  // Gets the number of frames queued (marks included) once the input has ended, the range is
  // queued or a read failed, and is closed then, or without it when the splitter is stopped
  // first. It must outlive the splitter.
  platform::Queue<int64_t>* total = nullptr;
  size_t maxFrameBytes = kMaxFrameBytes;  // smaller in tests
};

// A running splitter: its frame queue and the thread that fills it. Destroying it stops the
// thread (ending a wait for input or for room in the queue at once), joins it and then frees
// the queue, so the queue must not be used after that.
class PNGFrameSplitter {
 public:
  PNGFrameSplitter(PNGFrameSplitter&&) noexcept;
  PNGFrameSplitter& operator=(PNGFrameSplitter&&) = delete;
  ~PNGFrameSplitter();

  // The frames in input order; each one is the receiver's. Ends after the last frame.
  platform::Queue<std::string>& frames() const;

  // Why the input could not be read to its end; empty while it is read, at the end of the input
  // and when the splitter was stopped.
  platform::Error Err() const;

  // The bytes read from the input so far.
  uint64_t BytesRead() const;

  // The frames found so far, marks included, those before the range's first too.
  int64_t Found() const;

  // The number (from 1, in queue order, marks included, the range's first frame 1) of the last
  // frame when the input ended inside it: its chunks were intact, but its IEND chunk had not come.
  // 0 when there is none; set before that frame is queued.
  int64_t CutOff() const;

 private:
  friend PNGFrameSplitter splitPNGFrames(int fd, const SplitOptions& options);
  explicit PNGFrameSplitter(std::unique_ptr<internal::SplitterState> state);

  std::unique_ptr<internal::SplitterState> state_;
  std::jthread thread_;  // reads into *state_; joined before state_ is freed
};

// Starts splitting what fd yields, in reads of at most 65,536 bytes. Interrupted reads are
// retried; the end of the input and a read error (see Err) end the stream alike, after the last
// frame begun (possibly truncated) has been queued. Memory held is the frame being built, and
// while no frame is being built at most 7 bytes. REQUIRES: fd stays open while the splitter
// lives.
PNGFrameSplitter splitPNGFrames(int fd, const SplitOptions& options = {});

struct PNGDimensions {
  uint32_t width = 0;
  uint32_t height = 0;

  bool operator==(const PNGDimensions&) const = default;
};

// The width and height from the IHDR chunk that must follow the signature. Fails with "png data
// too short" below 24 bytes, "invalid png magic" without the signature, and "first chunk is not
// IHDR". Nothing else is checked: a size of zero passes.
[[nodiscard]] platform::Result<PNGDimensions> getPNGDimensions(std::string_view frame);

}  // namespace tavrel::encoder::frames

#endif  // TAVREL_ENCODER_FRAMES_PNG_FRAMES_H_
