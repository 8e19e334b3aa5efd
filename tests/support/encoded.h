// Test media encoded by ffmpeg: its moving test pattern as an elementary stream, split into its
// frames with their key flags, and what ffprobe and ffmpeg read in a file.
//
// The functions run ffmpeg or ffprobe as child processes; safe to call from any thread.
#ifndef TAVREL_TESTS_SUPPORT_ENCODED_H_
#define TAVREL_TESTS_SUPPORT_ENCODED_H_

#include <map>
#include <string>
#include <vector>

namespace tavrel::testsupport {

struct EncodedFrame {
  std::string data;
  bool key = false;
};

// Writes to path count frames of the test pattern at width x height and rate (as ffmpeg takes
// it: "30", "24000/1001"), encoded with ffmpeg's output options (such as "-c:v libvpx"), as IVF
// when path ends in ".ivf" and as an H.264 byte stream with access unit delimiters when it ends in
// ".h264". False when ffmpeg fails.
bool EncodeTestPattern(const std::string& path, const std::string& options, int count, int width,
                       int height, const std::string& rate = "30");

// The frames of the IVF or H.264 file at path (as EncodeTestPattern writes them; an H.264 frame
// is in Annex B form, from its delimiter on), with the key flags that ffprobe reads; empty when
// the file does not parse or ffprobe counts other frames.
std::vector<EncodedFrame> ReadFrames(const std::string& path);

// What ffprobe reads in the first video stream of the file at path, with options (such as
// "-count_frames") and entries (such as "stream=codec_name:packet=pts"): one map of entries per
// section printed, in order; empty when ffprobe fails.
std::vector<std::map<std::string, std::string>> Probe(const std::string& path,
                                                      const std::string& entries,
                                                      const std::string& options = "");

// The pictures that ffmpeg decodes from path, as raw bytes: inputOptions go before the input
// (such as "-ss 2"), outputOptions after it (such as "-frames:v 1"); empty when ffmpeg fails.
std::string Decode(const std::string& path, const std::string& inputOptions = "",
                   const std::string& outputOptions = "");

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_ENCODED_H_
