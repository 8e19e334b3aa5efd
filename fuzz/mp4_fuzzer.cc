// The MP4 part reader over a file in memory: the track and its sample index, then every sample
// read by its offset and split into its NAL units. Any input must be read or refused with an
// error; what the reader accepts must keep its promises: a decoder configuration that parses,
// samples inside the file and no larger than the limit, non-empty, at most kMaxSamples of them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "encoder/h264/avc_config.h"
#include "encoder/h264/nal.h"
#include "encoder/mp4/reader.h"
#include "fuzz/broken.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mp4 = tavrel::encoder::mp4;
  namespace h264 = tavrel::encoder::h264;
  mp4::BytesSource source(std::string_view(reinterpret_cast<const char*>(data), size));
  tavrel::platform::Result<mp4::MP4Track> track = mp4::ReadMP4(source);
  if (!track.ok()) return 0;
  tavrel::platform::Result<h264::AVCConfig> config = h264::ParseAVCConfig(track->avcConfig);
  if (!config.ok()) tavrel::fuzz::Broken("the decoder configuration", config.error());
  if (track->timescale == 0) tavrel::fuzz::Broken("time scale 0");
  if (track->samples.size() > mp4::kMaxSamples) tavrel::fuzz::Broken("too many samples");
  std::string payload;
  for (const mp4::MP4Sample& s : track->samples) {
    if (s.size == 0 || s.size > mp4::kMaxSampleBytes) tavrel::fuzz::Broken("a sample's size");
    if (tavrel::platform::Error err = mp4::ReadSample(source, s, payload)) {
      tavrel::fuzz::Broken("a sample's bytes", err);
    }
    (void)h264::SplitLengthPrefixed(payload, config->lengthSize);
  }
  return 0;
}
