// The WebM part reader over a file in memory, as the join and the stages read a whole file: once
// with the payloads read, once with them skipped. Any input must be read or refused with an
// error; when both passes succeed they must agree on the header and on every frame's time and
// key flag.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "encoder/webm/file_frames.h"
#include "fuzz/broken.h"
#include "fuzz/memory_file.h"

namespace {

namespace webm = tavrel::encoder::webm;
using tavrel::platform::Error;

struct Pass {
  Error err;
  std::optional<webm::WebMHeader> header;
  std::vector<std::pair<int64_t, bool>> frames;  // time and key flag
};

volatile unsigned sink;

Pass read(std::string_view bytes, webm::Payloads payloads) {
  const tavrel::fuzz::MemoryFile file(bytes);
  Pass pass;
  const webm::WebMFileVisitor visitor{.header =
                                          [&](const webm::WebMHeader& h) {
                                            if (pass.header)
                                              tavrel::fuzz::Broken("a second header");
                                            pass.header = h;
                                            return Error();
                                          },
                                      .frame =
                                          [&](const webm::WebMFrame& f) {
                                            if (!pass.header)
                                              tavrel::fuzz::Broken("a frame before the header");
                                            // Every byte the views show is read, so that a view
                                            // past its buffer shows up.
                                            unsigned total = 0;
                                            for (char c : f.payload)
                                              total += static_cast<unsigned char>(c);
                                            for (const webm::WebMBlockAddition& a : f.additions) {
                                              for (char c : a.data)
                                                total += static_cast<unsigned char>(c);
                                            }
                                            sink = total;
                                            pass.frames.emplace_back(f.timeMs, f.key);
                                            return Error();
                                          }};
  pass.err = webm::ReadWebMFile(file.fd(), payloads, visitor);
  return pass;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Pass withPayloads = read(bytes, webm::Payloads::kRead);
  const Pass skipped = read(bytes, webm::Payloads::kSkip);
  if (!withPayloads.err && !skipped.err &&
      (withPayloads.header != skipped.header || withPayloads.frames != skipped.frames)) {
    tavrel::fuzz::Broken("reading and skipping the payloads read different files");
  }
  return 0;
}
