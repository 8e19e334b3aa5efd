// The join of one or two parts, each a file in memory: the parts are read and checked, and when
// they fit, joined into memory, once on an output that can be positioned and read back (MP4's
// index in front, WebM's cues) and once on one that cannot (a pipe's layout). The input is the
// first part, or the two parts with kPartSeparator between them. Any input must be joined or
// refused with an error (the samples' contents, which the copy checks, as late as the writing);
// a joined file must read back as its container's reader reads a part.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "encoder/join/join.h"
#include "encoder/media/internal/memory_output.h"
#include "encoder/mp4/reader.h"
#include "encoder/webm/file_frames.h"
#include "fuzz/broken.h"
#include "fuzz/memory_file.h"

namespace {

namespace join = tavrel::encoder::join;
namespace webm = tavrel::encoder::webm;
namespace mp4 = tavrel::encoder::mp4;
using tavrel::encoder::media::internal::MemoryOutput;
using tavrel::platform::Error;

// What separates the two parts in an input: text that no container's start holds.
constexpr std::string_view kPartSeparator = "\n--ovk-part--\n";

// Why the joined file does not read back as a part does; empty when it does.
Error readBack(const std::string& joined) {
  if (joined.starts_with(std::string_view("\x1A\x45\xDF\xA3", 4))) {
    const tavrel::fuzz::MemoryFile file(joined);
    const webm::WebMFileVisitor visitor{.header = [](const webm::WebMHeader&) { return Error(); },
                                        .frame = [](const webm::WebMFrame&) { return Error(); }};
    return webm::ReadWebMFile(file.fd(), webm::Payloads::kRead, visitor);
  }
  mp4::BytesSource source(joined);
  return mp4::ReadMP4(source).error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces{input};
  if (const size_t at = input.find(kPartSeparator); at != std::string_view::npos) {
    pieces = {input.substr(0, at), input.substr(at + kPartSeparator.size())};
  }
  std::deque<tavrel::fuzz::MemoryFile> files;
  std::vector<std::string> paths;
  for (std::string_view piece : pieces) paths.push_back(files.emplace_back(piece).Path());

  for (const bool seekable : {true, false}) {
    tavrel::platform::Result<join::Join> prepared = join::Join::Prepare(paths);
    if (!prepared.ok()) return 0;
    MemoryOutput out(seekable, /*readable=*/seekable);
    // Samples are checked only as they are copied: a part may still fail here, with an error.
    if (prepared->Write(out) || !seekable) continue;
    if (Error err = readBack(out.bytes())) tavrel::fuzz::Broken("the joined file", err);
  }
  return 0;
}
