// Muxes N synthetic H.264 samples into a fast-start MP4 file with our own writer, as lavf_mux.c
// does with libavformat, to compare what each costs to link and start (see run).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "encoder/media/fd_output.h"
#include "encoder/mp4/writer.h"

namespace {

// The avcC record of x264's Baseline SPS and PPS for 96x64.
constexpr std::string_view kRecord(
    "\x01\x42\xc0\x0a\xff\xe1\x00\x17\x67\x42\xc0\x0a\xd9\x06\x26\xc0\x44\x00\x00\x03\x00\x04\x00"
    "\x00\x03\x00\xf0\x3c\x48\x99\x20\x01\x00\x05\x68\xcb\x83\xcb\x20",
    39);

}  // namespace

int main(int argc, char** argv) {
  namespace mp4 = tavrel::encoder::mp4;
  if (argc != 3) return 2;
  const int samples = std::atoi(argv[2]);
  const int fd = ::open(argv[1], O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  tavrel::encoder::media::FdOutput output(fd);
  mp4::Track track;
  track.width = 96;
  track.height = 64;
  track.rate = {30, 1};
  track.avcConfig = kRecord;
  auto writer = mp4::MP4Writer::Start(output, track, mp4::LayoutFor(output));
  if (!writer.ok()) return 1;
  std::string data = {0, 0, 0, 100, 0x65};
  data.resize(104);
  for (int i = 0; i < samples; ++i) {
    if (writer->Write({i % 30 == 0, data})) return 1;
  }
  if (writer->Finish()) return 1;
  return ::close(fd) == 0 ? 0 : 1;
}
