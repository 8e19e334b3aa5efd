#include "encoder/frames/png_frames.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace tavrel::encoder {

namespace {

// Bytes kept from one read to the next: a signature may begin in them and end in the next read.
constexpr size_t kCarry = kPNGSignature.size() - 1;
constexpr size_t kReadSize = 65536;

// The offset of the first complete signature in data at or after from, or npos.
size_t findSignature(std::string_view data, size_t from) {
  while (from + kPNGSignature.size() <= data.size()) {
    const void* hit = std::memchr(data.data() + from, kPNGSignature[0],
                                  data.size() - kPNGSignature.size() + 1 - from);
    if (hit == nullptr) break;
    size_t at = static_cast<const char*>(hit) - data.data();
    if (std::memcmp(data.data() + at + 1, kPNGSignature.data() + 1, kPNGSignature.size() - 1) ==
        0) {
      return at;
    }
    from = at + 1;
  }
  return std::string_view::npos;
}

uint32_t bigEndian32(std::string_view bytes) {
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

}  // namespace

namespace internal {

// What the splitter's thread shares with its owner.
struct SplitterState {
  explicit SplitterState(int fd) : fd(fd), wake(eventfd(0, EFD_CLOEXEC)) {}
  ~SplitterState() {
    if (wake >= 0) close(wake);
  }

  // Ends the thread's waits for room in the queue and for input.
  void Stop() {
    stop.Close();
    if (wake < 0) return;
    uint64_t one = 1;
    // This fails only when the counter is full, and then the descriptor is readable already.
    [[maybe_unused]] ssize_t n = write(wake, &one, sizeof one);
  }

  const int fd;
  platform::Queue<std::string> frames{kFrameQueueCapacity};
  platform::Signal stop;
  // Readable once Stop is called; -1 when no eventfd could be made, and then destruction waits
  // for the read in progress to return.
  const int wake;
};

namespace {

// The splitter's thread: reads the input and queues every frame found in it.
//
// A signature found in a read starts a new frame and completes the frame before it. The read
// buffer is preceded by room for the last kCarry bytes of the previous read, which the next
// search covers again, so a signature split across two reads is found and every other byte is
// searched once. The frame being assembled owns its bytes from the start; they are copied out of
// the read buffer once and never searched or moved again (apart from string growth).
class Splitter {
 public:
  explicit Splitter(SplitterState& state) : state_(state), buf_(new char[kCarry + kReadSize]) {}

  void Run() {
    // poll would ignore a negative descriptor and never report a write-only one as readable.
    int flags = fcntl(state_.fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) return;
    while (size_t n = read()) {
      if (!cut(std::string_view(buf_.get() + kCarry - carried_, carried_ + n))) return;
    }
    if (!frame_.empty()) send();
  }

 private:
  // Waits for input (or Stop) and reads it after the carried bytes. Returns the number of bytes
  // read, 0 at the end of the input, on an error and once stopped.
  size_t read() {
    pollfd fds[] = {{state_.fd, POLLIN, 0}, {state_.wake, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      if (fds[1].revents != 0) return 0;
      ssize_t n = ::read(state_.fd, buf_.get() + kCarry, kReadSize);
      if (n >= 0) return n;
      // A descriptor in non-blocking mode may have lost its data to another reader: wait again.
      if (errno != EINTR && errno != EAGAIN) return 0;
    }
  }

  // Cuts region (the carried bytes and those just read) into the frame being assembled and the
  // frames that it completes. Returns false once stopped.
  bool cut(std::string_view region) {
    if (!frame_.empty()) frame_.resize(frame_.size() - carried_);  // they are in region again
    size_t begin = 0;  // region bytes before begin are in frames already, or dropped
    for (size_t at; (at = findSignature(region, begin)) != std::string_view::npos;) {
      if (!frame_.empty()) {
        frame_.append(region.substr(begin, at - begin));
        if (!send()) return false;
      }
      // Video frames tend to be alike in size, so the last one's saves growing the string.
      frame_.reserve(last_size_);
      frame_.append(kPNGSignature);
      begin = at + kPNGSignature.size();
    }
    if (!frame_.empty()) frame_.append(region.substr(begin));
    carried_ = std::min(kCarry, region.size());
    std::memmove(buf_.get() + kCarry - carried_, region.data() + region.size() - carried_,
                 carried_);
    return true;
  }

  // Queues the frame assembled, waiting for room. Returns false once stopped.
  bool send() {
    last_size_ = frame_.size();
    // A frame far smaller than its predecessor must not keep the room reserved for that one.
    if (frame_.capacity() > 2 * frame_.size()) frame_.shrink_to_fit();
    std::string frame = std::exchange(frame_, std::string());
    return platform::SendOr(state_.frames, frame, {&state_.stop}).kind ==
           platform::SendResult::kSent;
  }

  SplitterState& state_;
  std::unique_ptr<char[]> buf_;  // kCarry bytes of room for carried bytes, then the read area
  size_t carried_ = 0;           // the bytes kept from the previous read, just before the read area
  // The frame begun (at least the signature), or empty before the first signature. Its last
  // carried_ bytes are the carried bytes.
  std::string frame_;
  size_t last_size_ = 0;  // of the frame queued last
};

}  // namespace
}  // namespace internal

PNGFrameSplitter::PNGFrameSplitter(std::unique_ptr<internal::SplitterState> state)
    : state_(std::move(state)), thread_([state = state_.get()] {
        internal::Splitter(*state).Run();
        state->frames.Close();
      }) {}

PNGFrameSplitter::PNGFrameSplitter(PNGFrameSplitter&&) noexcept = default;

PNGFrameSplitter::~PNGFrameSplitter() {
  if (state_ == nullptr) return;  // moved from
  state_->Stop();
  thread_.join();
}

platform::Queue<std::string>& PNGFrameSplitter::frames() const { return state_->frames; }

PNGFrameSplitter splitPNGFrames(int fd) {
  return PNGFrameSplitter(std::make_unique<internal::SplitterState>(fd));
}

platform::Result<PNGDimensions> getPNGDimensions(std::string_view frame) {
  if (frame.size() < 24) return platform::Error::New("png data too short");
  if (!frame.starts_with(kPNGSignature)) return platform::Error::New("invalid png magic");
  if (frame.substr(12, 4) != "IHDR") return platform::Error::New("first chunk is not IHDR");
  return PNGDimensions{bigEndian32(frame.substr(16)), bigEndian32(frame.substr(20))};
}

}  // namespace tavrel::encoder
