// The splitter as it was before it followed the PNG chunk structure: a frame runs from one
// signature to the next. Kept for the splitter benchmark alone, which measures the splitter
// against it in the same run. Single-threaded: Split reads fd to its end on the calling thread.
#ifndef TAVREL_BENCH_SIGNATURE_SPLITTER_H_
#define TAVREL_BENCH_SIGNATURE_SPLITTER_H_

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel::bench {

class SignatureSplitter {
 public:
  static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
  static constexpr size_t kCarry = kSignature.size() - 1;
  static constexpr size_t kReadSize = 65536;

  // Reads fd to its end and hands every frame to sink.
  void Split(int fd, const std::function<void(std::string)>& sink) {
    sink_ = &sink;
    for (ssize_t n; (n = ::read(fd, buf_.get() + kCarry, kReadSize)) > 0;) {
      cut(std::string_view(buf_.get() + kCarry - carried_, carried_ + n));
    }
    if (!frame_.empty()) send();
  }

 private:
  static size_t findSignature(std::string_view data, size_t from) {
    while (from + kSignature.size() <= data.size()) {
      const void* hit = std::memchr(data.data() + from, kSignature[0],
                                    data.size() - kSignature.size() + 1 - from);
      if (hit == nullptr) break;
      size_t at = static_cast<const char*>(hit) - data.data();
      if (std::memcmp(data.data() + at + 1, kSignature.data() + 1, kSignature.size() - 1) == 0) {
        return at;
      }
      from = at + 1;
    }
    return std::string_view::npos;
  }

  void cut(std::string_view region) {
    if (!frame_.empty()) frame_.resize(frame_.size() - carried_);
    size_t begin = 0;
    for (size_t at; (at = findSignature(region, begin)) != std::string_view::npos;) {
      if (!frame_.empty()) {
        frame_.append(region.substr(begin, at - begin));
        send();
      }
      frame_.reserve(last_size_);
      frame_.append(kSignature);
      begin = at + kSignature.size();
    }
    if (!frame_.empty()) frame_.append(region.substr(begin));
    carried_ = std::min(kCarry, region.size());
    std::memmove(buf_.get() + kCarry - carried_, region.data() + region.size() - carried_,
                 carried_);
  }

  void send() {
    last_size_ = frame_.size();
    if (frame_.capacity() > 2 * frame_.size()) frame_.shrink_to_fit();
    (*sink_)(std::exchange(frame_, std::string()));
  }

  std::unique_ptr<char[]> buf_{new char[kCarry + kReadSize]};
  size_t carried_ = 0;
  std::string frame_;
  size_t last_size_ = 0;
  const std::function<void(std::string)>* sink_ = nullptr;
};

}  // namespace tavrel::bench

#endif  // TAVREL_BENCH_SIGNATURE_SPLITTER_H_
