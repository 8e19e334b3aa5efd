// Where a flusher was registered: the registering thread's stack, captured as return addresses
// and turned into the platform's stack text only when first asked, since start-up must not read
// debug information.
//
// A Source is immutable after Capture; Text may be called from any thread.
#ifndef TAVREL_BASE_TAVREL_INTERNAL_SOURCE_H_
#define TAVREL_BASE_TAVREL_INTERNAL_SOURCE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::base::tavrel::internal {

class Source {
 public:
  // The stack of the calling thread from the caller of Capture's caller outwards.
  static Source Capture();

  // The platform's stack text, as every stack text of the thread is written: "thread N
  // [running]:", two lines per frame, and the blank line that ends a thread's text.
  std::string Text() const;

 private:
  int thread_ = 0;
  std::vector<uintptr_t> returnAddresses_;
};

}  // namespace tavrel::base::tavrel::internal

#endif  // TAVREL_BASE_TAVREL_INTERNAL_SOURCE_H_
