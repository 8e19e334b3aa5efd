#include "encoder/frames/png_frames.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/guarded.h"
#include "platform/syserror.h"

namespace tavrel::encoder::frames {

namespace {

// Bytes that may begin a signature whose end has not arrived yet.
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
  SplitterState(int fd, const SplitOptions& options)
      : fd(fd), options(options), wake(eventfd(0, EFD_CLOEXEC)) {}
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
  const SplitOptions options;
  platform::Queue<std::string> frames{kFrameQueueCapacity};
  // Counts for the reader, which needs no ordering with the frames (CutOff is set before its
  // frame is queued, and the queue orders that).
  std::atomic<uint64_t> bytesRead = 0;
  std::atomic<int64_t> cutOff = 0;
  std::atomic<int64_t> found = 0;
  // Why reading failed.
  void Fail(platform::Error e) {
    std::lock_guard lock(mu);
    err = std::move(e);
  }

  std::mutex mu;
  platform::Error err;  // guarded by mu
  platform::Signal stop;
  // Readable once Stop is called; -1 when no eventfd could be made, and then destruction waits
  // for the read in progress to return.
  const int wake;
};

namespace {

// The longest chunk whose structure is trusted, 64 MiB (PNG allows 2 GiB). A length beyond it is
// taken for damage. It also bounds what a possible cut is held for, and it is below 0x0a000000,
// so that a signature straddling the end of a chunk always breaks the next chunk's header.
constexpr uint32_t kMaxChunkLength = 64 << 20;
constexpr size_t kChunkHeader = 8;  // length and type
constexpr size_t kChunkCRC = 4;

// Whether the four bytes of type (as they lie in memory) are letters, as in every chunk type:
// each byte, made lower case, is from 'a' to 'z'. A byte out of range sets its top bit in one of
// the two differences; a borrow between bytes needs such a byte too.
bool isChunkType(uint32_t type) {
  const uint32_t lower = type | 0x20202020;
  return (((lower - 0x61616161) | (0x7a7a7a7a - lower)) & 0x80808080) == 0;
}

// "IEND" as a chunk type lies in memory.
const uint32_t kIENDType = [] {
  uint32_t type;
  std::memcpy(&type, "IEND", 4);
  return type;
}();

// The splitter's thread: reads the input and queues every frame found in it.
//
// A frame starts at a signature. Where the PNG chunk structure is intact, it is walked chunk by
// chunk (length, type, data, CRC) to IEND, and the frame is queued as soon as IEND has arrived;
// a signature inside a chunk is no cut when the chunk's CRC matches. Only chunks that hold a
// signature (and IEND) are checked, as only their CRC can change a cut. Where the structure
// breaks (a type that is not four letters, a length beyond kMaxChunkLength, a CRC that does not
// match), the frame runs to the next signature instead, the first one after the chunks whose CRC
// matched. Bytes outside frames (before the first signature, between IEND and the next
// signature) are dropped. Every byte is searched for the signature once and copied once into
// its frame, apart from string growth and the few bytes after an IEND or a cut.
class Splitter {
 public:
  explicit Splitter(SplitterState& state) : state_(state) {}

  void Run() {
    // poll would ignore a negative descriptor and never report a write-only one as readable.
    int flags = fcntl(state_.fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) {
      state_.Fail(platform::ErrnoError("read", flags < 0 ? errno : EBADF));
      return;
    }
    while (read()) {
      if (!split()) return;
    }
    if (!splitCutFrames()) return;
    if (inFrame_) {
      send(pending_.size());  // a frame whose structure broke runs to the end
    } else if (!pending_.empty()) {
      dropped_ = true;
    }
    markDropped();
  }

  // The frames queued: those of the range found so far.
  int64_t Queued() const {
    const SplitOptions& o = state_.options;
    const int64_t inRange = std::max<int64_t>(0, found_ - o.first);
    return o.count ? std::min(inRange, *o.count) : inRange;
  }

 private:
  enum class Mode { kChunks, kSignature };

  // Waits for input (or Stop) and reads it straight into the pending bytes. Returns false at the
  // end of the input, on an error (kept in state_.err) and once stopped.
  bool read() {
    pollfd fds[] = {{state_.fd, POLLIN, 0}, {state_.wake, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        state_.Fail(platform::ErrnoError("poll", errno));
        return false;
      }
      if (fds[1].revents != 0) return false;
      const size_t old = pending_.size();
      pending_.resize(old + kReadSize);
      ssize_t n = ::read(state_.fd, pending_.data() + old, kReadSize);
      pending_.resize(old + std::max<ssize_t>(n, 0));
      if (n > 0) state_.bytesRead.fetch_add(n, std::memory_order_relaxed);
      if (n >= 0) return n > 0;
      // A descriptor in non-blocking mode may have lost its data to another reader: wait again.
      if (errno != EINTR && errno != EAGAIN) {
        state_.Fail(platform::ErrnoError("read", errno));
        return false;
      }
    }
  }

  // At the end of the input, a frame whose chunks it cut short (a chunk's length runs past the
  // end, or its last chunk has not come) ends at the first signature after the chunks verified,
  // when one follows, and is counted as cut off; what follows is split as before, so that one
  // cut image does not swallow the images after it. Returns false once stopped.
  bool splitCutFrames() {
    while (inFrame_ && mode_ == Mode::kChunks) {
      if (found_ >= state_.options.first) {
        state_.cutOff.store(found_ + 1 - state_.options.first, std::memory_order_relaxed);
      }
      const size_t next = fallBack();
      if (!send(next == kMore ? pending_.size() : next)) return false;
      if (next != kMore && !split()) return false;
    }
    return true;
  }

  // Queues every frame that the pending bytes complete. Returns false once stopped.
  bool split() {
    for (;;) {
      if (!inFrame_) {
        if (!begin()) return true;
        if (!markDropped()) return false;
      }
      const size_t end = mode_ == Mode::kChunks ? walk() : nextSignature();
      const size_t most = state_.options.maxFrameBytes;
      if (end == kMore && pending_.size() <= most) return true;
      if (end == kMore || end > most) {
        dropOverlong(end);
      } else if (!send(end)) {
        return false;
      }
    }
  }

  static constexpr size_t kMore = std::string::npos;

  // Starts a frame at the first signature pending, dropping the bytes before it; keeps the last
  // bytes that may begin one when there is none. Returns whether a frame began.
  bool begin() {
    const size_t at = findSignature(pending_, 0);
    if (at == std::string_view::npos) {
      if (pending_.size() > kCarry) {
        pending_.erase(0, pending_.size() - kCarry);
        dropped_ = true;
      }
      return false;
    }
    pending_.erase(0, at);
    dropped_ = dropped_ || at > 0;
    inFrame_ = true;
    mode_ = Mode::kChunks;
    chunk_ = kPNGSignature.size();
    verified_ = 1;
    searched_ = 1;
    signature_ = kMore;
    return true;
  }

  // Walks the chunks that have arrived. Returns the end of the frame (after IEND, or before the
  // signature where a chunk that holds one turns out damaged), or kMore. The loop over chunks
  // that hold no signature is kept tight: inputs may have many tiny chunks.
  size_t walk() {
    const char* data = pending_.data();
    const size_t size = pending_.size();
    size_t signature = signatureFrom(chunk_);
    // The chunk's start lives in a local while the loop runs.
    for (size_t at = chunk_;; at = chunk_) {
      for (;;) {
        if (size < at + kChunkHeader) {
          chunk_ = at;
          return kMore;
        }
        uint32_t length, type;
        std::memcpy(&length, data + at, 4);
        std::memcpy(&type, data + at + 4, 4);
        length = __builtin_bswap32(length);
        if (length > kMaxChunkLength || !isChunkType(type)) {
          chunk_ = at;
          return fallBack();
        }
        const size_t end = at + kChunkHeader + length + kChunkCRC;
        if (end > size) {
          chunk_ = at;
          return kMore;
        }
        // A possible cut, which the CRC decides, or the last chunk.
        if (signature < end || type == kIENDType) {
          chunk_ = at;
          break;
        }
        at = skipRun(data, std::min(size, signature), end, end - at);
      }
      const size_t end = chunkEnd();
      if (!crcMatches()) return signature < end ? signature : fallBack();
      verified_ = end;
      if (signature >= end) return end;  // after IEND
      signature = signatureFrom(end);
      chunk_ = end;
    }
  }

  // The end of the chunk at chunk_, whose header has arrived.
  size_t chunkEnd() const {
    return chunk_ + kChunkHeader + bigEndian32(std::string_view(pending_).substr(chunk_)) +
           kChunkCRC;
  }

  // Where the run of chunks like the one before `at` ends (each stride bytes long, before limit):
  // the chunks of one length and type, as IDAT chunks mostly are. The chunk before has been
  // walked, so its header is trusted and not IEND's, and a chunk whose 8 header bytes are the
  // same is as sound. Checked kRun chunks at a time, one 8-byte compare each, whose loads do not
  // wait for one another. Chunks that are not such a run are left to the walk.
  static size_t skipRun(const char* data, size_t limit, size_t at, size_t stride) {
    constexpr size_t kRun = 8;
    uint64_t header;
    std::memcpy(&header, data + at - stride, kChunkHeader);
    while (at + kRun * stride <= limit) {
      uint64_t differs = 0;
      for (size_t k = 0; k < kRun; ++k) {
        uint64_t next;
        std::memcpy(&next, data + at + k * stride, kChunkHeader);
        differs |= next ^ header;
      }
      if (differs != 0) break;
      at += kRun * stride;
    }
    return at;
  }

  // The first signature wholly pending at or after from, or kMore; remembered, so that the
  // pending bytes are searched once.
  size_t signatureFrom(size_t from) {
    if (signature_ != kMore && signature_ >= from) return signature_;
    const size_t start = std::max(searched_, from);
    if (start + kCarry >= pending_.size()) return signature_ = kMore;
    const size_t at = findSignature(pending_, start);
    signature_ = at == std::string_view::npos ? kMore : at;
    searched_ = signature_ == kMore ? pending_.size() - kCarry : at + 1;
    return signature_;
  }

  // Whether the CRC of the chunk at chunk_, which has arrived, matches its type and data.
  bool crcMatches() const {
    const uint32_t length = bigEndian32(std::string_view(pending_).substr(chunk_));
    const auto* typeAndData = reinterpret_cast<const Bytef*>(pending_.data() + chunk_ + 4);
    const uLong crc = crc32(crc32(0, nullptr, 0), typeAndData, 4 + length);
    return crc == bigEndian32(std::string_view(pending_).substr(chunk_ + kChunkHeader + length));
  }

  // The structure is broken: the frame runs to the next signature after the chunks verified.
  size_t fallBack() {
    mode_ = Mode::kSignature;
    searched_ = verified_;
    signature_ = kMore;
    return nextSignature();
  }

  size_t nextSignature() { return signatureFrom(verified_); }

  // Drops the frame begun, which runs on past the longest frame: to its end, or, while it has
  // none (kMore), up to the next signature after its start or else all but the bytes that may
  // begin one. Those bytes count as dropped, so that the frame is counted as not an image.
  void dropOverlong(size_t end) {
    if (end == kMore) {
      end = findSignature(pending_, 1);
      if (end == std::string_view::npos) end = pending_.size() - kCarry;
    }
    pending_.erase(0, end);
    pending_.shrink_to_fit();
    inFrame_ = false;
    dropped_ = true;
  }

  // Queues the frame made of the first end pending bytes, waiting for room, and keeps the rest
  // pending. Returns false once stopped.
  bool send(size_t end) {
    std::string rest = pending_.substr(end);
    pending_.resize(end);
    inFrame_ = false;
    last_size_ = pending_.size();
    // A frame far smaller than its predecessor must not keep the room reserved for that one.
    if (pending_.capacity() > 2 * pending_.size()) pending_.shrink_to_fit();
    std::string frame = std::exchange(pending_, std::string());
    // Video frames tend to be alike in size, so the last one's saves growing the string.
    pending_.reserve(std::max(last_size_, rest.size()) + kReadSize);
    pending_.append(rest);
    return queue(frame);
  }

  // Queues the empty frame that marks bytes dropped since the last frame, when they are marked.
  // Returns false once stopped.
  bool markDropped() {
    if (!std::exchange(dropped_, false) || !state_.options.markDropped) return true;
    std::string mark;
    return queue(mark);
  }

  // Queues frame when it is in the range. Returns false once stopped or past the range.
  bool queue(std::string& frame) {
    const int64_t number = found_++;
    state_.found.store(found_, std::memory_order_relaxed);
    const SplitOptions& o = state_.options;
    if (number < o.first) return true;
    if (platform::SendOr(state_.frames, frame, {&state_.stop}).kind !=
        platform::SendResult::kSent) {
      return false;
    }
    return !o.count || number + 1 < o.first + *o.count;
  }

  SplitterState& state_;
  // The frame begun (from its signature) when inFrame_, else at most kCarry bytes that may
  // begin a signature.
  std::string pending_;
  bool inFrame_ = false;
  Mode mode_ = Mode::kChunks;
  size_t chunk_ = 0;          // kChunks: where the next chunk not yet walked starts
  size_t verified_ = 0;       // where the chunks whose CRC matched end
  size_t searched_ = 0;       // where the search for signatures goes on
  size_t signature_ = kMore;  // the next signature found; in a chunk, a possible cut
  size_t last_size_ = 0;      // of the frame queued last
  bool dropped_ = false;      // bytes were dropped since the last frame was queued
  int64_t found_ = 0;         // frames found, marks included
};

}  // namespace
}  // namespace internal

PNGFrameSplitter::PNGFrameSplitter(std::unique_ptr<internal::SplitterState> state)
    : state_(std::move(state)), thread_(platform::Guarded([state = state_.get()] {
        internal::Splitter splitter(*state);
        splitter.Run();
        if (platform::Queue<int64_t>* total = state->options.total) {
          if (!state->stop.IsClosed()) total->Send(splitter.Queued());
          total->Close();
        }
        state->frames.Close();
      })) {}

PNGFrameSplitter::PNGFrameSplitter(PNGFrameSplitter&&) noexcept = default;

PNGFrameSplitter::~PNGFrameSplitter() {
  if (state_ == nullptr) return;  // moved from
  state_->Stop();
  thread_.join();
}

platform::Queue<std::string>& PNGFrameSplitter::frames() const { return state_->frames; }

platform::Error PNGFrameSplitter::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

uint64_t PNGFrameSplitter::BytesRead() const {
  return state_->bytesRead.load(std::memory_order_relaxed);
}

int64_t PNGFrameSplitter::Found() const { return state_->found.load(std::memory_order_relaxed); }

int64_t PNGFrameSplitter::CutOff() const { return state_->cutOff.load(std::memory_order_relaxed); }

PNGFrameSplitter splitPNGFrames(int fd, const SplitOptions& options) {
  return PNGFrameSplitter(std::make_unique<internal::SplitterState>(fd, options));
}

platform::Result<PNGDimensions> getPNGDimensions(std::string_view frame) {
  if (frame.size() < 24) return platform::Error::New("png data too short");
  if (!frame.starts_with(kPNGSignature)) return platform::Error::New("invalid png magic");
  if (frame.substr(12, 4) != "IHDR") return platform::Error::New("first chunk is not IHDR");
  return PNGDimensions{bigEndian32(frame.substr(16)), bigEndian32(frame.substr(20))};
}

}  // namespace tavrel::encoder::frames
