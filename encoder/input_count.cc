/*
 * Finds how many PNG frames the inputs hold by running a splitter over a second reading of them,
 * off the caller's thread. The constructor decides whether that is possible, taking a descriptor
 * of its own for standard input first, and only then starts the thread. The thread sends one
 * number, or none on failure, and closes the queue either way, so a receiver is not left waiting.
 * The destructor closes the stop signal, which ends the count early, and then joins.
 */
#include "encoder/input_count.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "encoder/frames/png_frames.h"
#include "encoder/inputs.h"
#include "platform/guarded.h"
#include "platform/os/file.h"
#include "platform/text/format.h"

namespace tavrel::encoder {

namespace {

bool regularFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool readsStandardInput(const std::vector<std::string>& inputs) {
  return inputs.empty() || std::ranges::find(inputs, "-") != inputs.end();
}

// A descriptor of its own for the regular file on fd, at fd's offset; none when fd is not a
// regular file.
platform::os::File reopened(int fd) {
  if (!regularFile(fd)) return {};
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);
  if (offset < 0) return {};
  // Opening through /proc gives a separate file offset; a dup would share it, and counting would
  // move the caller's descriptor.
  platform::Result<platform::os::File> file =
      platform::os::OpenFile(platform::Sprintf("/proc/self/fd/%d", fd), O_RDONLY);
  if (!file.ok() || ::lseek(file->fd(), offset, SEEK_SET) != offset) return {};
  return std::move(file).value();
}

}  // namespace

InputCount::InputCount(const std::vector<std::string>& inputs, int stdinFd,
                       frames::SplitOptions split) {
  if (readsStandardInput(inputs)) stdin_ = reopened(stdinFd);
  const bool regular = std::ranges::all_of(inputs, [this](const std::string& input) {
    struct stat st {};
    return input == "-" ? stdin_.fd() >= 0 : ::stat(input.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  });
  // all_of holds for an empty list, so standard input alone needs a check of its own.
  if (!regular || (inputs.empty() && stdin_.fd() < 0)) return;  // the splitter's count
  thread_ = std::jthread(platform::Guarded([this, inputs, split] { count(inputs, split); }));
}

InputCount::~InputCount() {
  stop_.Close();
  if (thread_.joinable()) thread_.join();
}

void InputCount::count(const std::vector<std::string>& inputs, frames::SplitOptions split) {
  platform::Result<int64_t> frames = CountInputFrames(inputs, stdin_.fd(), split, stop_);
  if (frames.ok()) frames_.Send(*frames);
  frames_.Close();
}

platform::Result<int64_t> CountInputFrames(const std::vector<std::string>& inputs, int stdinFd,
                                           frames::SplitOptions split,
                                           const platform::Signal& stop) {
  platform::Result<InputStream> input = InputStream::Open(inputs, stdinFd);
  if (!input.ok()) return input.error();
  split.total = nullptr;
  frames::PNGFrameSplitter splitter = frames::splitPNGFrames(input->fd(), split);
  int64_t frames = 0;
  while (platform::ReceiveOr(splitter.frames(), {&stop}).item) ++frames;
  // The loop also ends when stop closes, so a partial count is turned away here.
  if (stop.IsClosed()) return platform::Error::New("the count was stopped");
  // When one of several inputs fails, the pipe just ends, so the stream's error is asked for
  // before the splitter's.
  if (platform::Error err = input->Err() ? input->Err() : splitter.Err()) return err;
  return frames;
}

}  // namespace tavrel::encoder
