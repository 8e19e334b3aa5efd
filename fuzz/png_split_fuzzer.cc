// The PNG splitter over a stream of images back to back, and the header probe of each frame it
// cuts. The input's first byte chooses the options (its low bit: mark the bytes outside frames);
// the rest is the stream, read from a memory file as the splitter reads its input. Every frame
// must be a piece of the stream that starts with the signature, the pieces in stream order, and
// the whole stream must be read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "encoder/frames/png_frames.h"
#include "fuzz/broken.h"
#include "fuzz/memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  namespace frames = tavrel::encoder::frames;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const tavrel::fuzz::MemoryFile file(stream);
  frames::PNGFrameSplitter splitter =
      frames::splitPNGFrames(file.fd(), {.markDropped = (data[0] & 1) != 0});
  size_t at = 0;  // where the previous frame ended in the stream
  while (std::optional<std::string> frame = splitter.frames().Receive()) {
    if (frame->empty()) continue;  // a mark of dropped bytes
    if (!frame->starts_with(frames::kPNGSignature))
      tavrel::fuzz::Broken("a frame without signature");
    const size_t found = stream.find(*frame, at);
    if (found == std::string_view::npos) tavrel::fuzz::Broken("a frame not in the stream in order");
    at = found + frame->size();
    (void)frames::getPNGDimensions(*frame);
  }
  if (splitter.Err()) tavrel::fuzz::Broken("the memory file's read", splitter.Err());
  if (splitter.BytesRead() != stream.size()) tavrel::fuzz::Broken("the stream not read to its end");
  return 0;
}
