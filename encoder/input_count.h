// The number of frames in an input of regular files, counted on a thread of its own from a second
// reading of the files, apart from the stream that the engine takes in, so that the engine can
// plan for the whole input before it has read it. The splitter reads at over 2 GB/s, so the count
// is usually there before the browser has started.
#ifndef TAVREL_ENCODER_INPUT_COUNT_H_
#define TAVREL_ENCODER_INPUT_COUNT_H_

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/chan.h"

namespace tavrel::encoder {

class InputCount {
 public:
  // Counts the frames of inputs (as ResolveInputs gives them) when every one is a regular file:
  // not standard input, a pipe or a device, whose bytes can be read only once.
  explicit InputCount(const std::vector<std::string>& inputs);
  InputCount(const InputCount&) = delete;
  InputCount& operator=(const InputCount&) = delete;
  // Stops the counting.
  ~InputCount();

  // Gets the number of frames (as the splitter cuts them), once; closed without one when the
  // input is not counted or cannot be read.
  platform::Queue<int64_t>& Frames() { return frames_; }

 private:
  void count(const std::vector<std::string>& inputs);

  platform::Queue<int64_t> frames_{1};
  platform::Signal stop_;
  std::jthread thread_;
};

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_INPUT_COUNT_H_
