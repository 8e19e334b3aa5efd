// The number of frames in an input: for an input of regular files, counted on a thread of its
// own from a second reading of the files, apart from the stream that the engine takes in, so that
// the engine can plan for the whole input before it has read it (the splitter reads at over
// 2 GB/s, so the count is usually there before the browser has started); for any other input,
// given by the splitter once the input has ended, which is before its last frames are read in.
#ifndef TAVREL_ENCODER_INPUT_COUNT_H_
#define TAVREL_ENCODER_INPUT_COUNT_H_

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "encoder/frames/png_frames.h"
#include "platform/error.h"
#include "platform/os/file.h"
#include "platform/sync/chan.h"

namespace tavrel::encoder {

// The number of frames of inputs (as InputStream::Open takes them, "-" reading stdinFd) that a
// splitter with split's marks and range queues, read to the input's end or the range's. Fails
// when the input cannot be opened or read, or when stop closes first.
[[nodiscard]] platform::Result<int64_t> CountInputFrames(const std::vector<std::string>& inputs,
                                                         int stdinFd, frames::SplitOptions split,
                                                         const platform::Signal& stop);

class InputCount {
 public:
  // Counts the frames of inputs (as InputStream::Open takes them, "-" reading stdinFd) ahead when
  // every one is a regular file, standard input too: not a pipe or a device, whose bytes can be
  // read only once. Standard input is read through a descriptor of its own from where stdinFd is
  // now, so this comes before anything reads stdinFd. The frames are those that a splitter with
  // split's marks and range queues.
  InputCount(const std::vector<std::string>& inputs, int stdinFd, frames::SplitOptions split = {});
  InputCount(const InputCount&) = delete;
  InputCount& operator=(const InputCount&) = delete;
  // Stops the counting.
  ~InputCount();

  // Whether the frames are counted ahead, rather than given at the input's end.
  bool Ahead() const { return thread_.joinable(); }
  // For SplitOptions::total, when the frames are not counted ahead: the splitter gives them.
  platform::Queue<int64_t>* AtTheEnd() { return Ahead() ? nullptr : &frames_; }

  // Gets the number of frames (as the splitter cuts them, marks included), once; closed without
  // one when the input cannot be read to its end.
  platform::Queue<int64_t>& Frames() { return frames_; }

 private:
  void count(const std::vector<std::string>& inputs, frames::SplitOptions split);

  platform::os::File stdin_;  // standard input read again, when an input
  platform::Queue<int64_t> frames_{1};
  platform::Signal stop_;
  std::jthread thread_;
};

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_INPUT_COUNT_H_
