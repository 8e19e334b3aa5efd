#include "encoder/input_count.h"

#include <sys/stat.h>

#include <algorithm>

#include "encoder/frames/png_frames.h"
#include "encoder/inputs.h"
#include "platform/guarded.h"

namespace tavrel::encoder {

namespace {

bool regularFiles(const std::vector<std::string>& inputs) {
  if (inputs.empty()) return false;  // standard input
  return std::ranges::all_of(inputs, [](const std::string& input) {
    struct stat st {};
    return input != "-" && ::stat(input.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  });
}

}  // namespace

InputCount::InputCount(const std::vector<std::string>& inputs) {
  if (!regularFiles(inputs)) {
    frames_.Close();
    return;
  }
  thread_ = std::jthread(platform::Guarded([this, inputs] { count(inputs); }));
}

InputCount::~InputCount() {
  stop_.Close();
  if (thread_.joinable()) thread_.join();
}

void InputCount::count(const std::vector<std::string>& inputs) {
  platform::Result<InputStream> input = InputStream::Open(inputs, -1);
  if (input.ok()) {
    frames::PNGFrameSplitter splitter = frames::splitPNGFrames(input->fd());
    int64_t frames = 0;
    while (platform::ReceiveOr(splitter.frames(), {&stop_}).item) ++frames;
    if (!stop_.IsClosed() && !splitter.Err() && !input->Err()) frames_.Send(frames);
  }
  frames_.Close();
}

}  // namespace tavrel::encoder
