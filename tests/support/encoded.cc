/*
 * Runs ffmpeg and ffprobe through CommandOutput and turns what they write or print into values a
 * test can compare. EncodeTestPattern makes a file, and ReadFrames cuts such a file into frames by
 * itself, then pairs them by position with the packet flags that Probe returns. The ending of the
 * path picks the format on both sides, so a file has to keep its ending between the two calls.
 * Errors come back as false or as an empty result.
 */
#include "tests/support/encoded.h"

#include <cstdint>
#include <fstream>
#include <sstream>

#include "platform/text/format.h"
#include "tests/support/media.h"

namespace tavrel::testsupport {

namespace {

// An IVF frame header is a 32-bit payload size followed by a 64-bit timestamp, which is skipped
// here.
constexpr size_t kIvfHeader = 32;
constexpr size_t kIvfFrameHeader = 12;
// An access unit delimiter after a three-byte start code.
constexpr std::string_view kDelimiter("\0\0\1\x09", 4);

std::string readFile(const std::string& path) {
  std::ostringstream out;
  out << std::ifstream(path, std::ios::binary).rdbuf();
  return out.str();
}

// Needs at least four bytes. The bytes 01 02 00 00 give 0x0201, or 513; the cast keeps a byte from
// 0x80 up from being sign-extended.
uint32_t little32(std::string_view bytes) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[i]);
  return v;
}

// A file cut short gives no frames at all rather than the ones before the cut.
std::vector<EncodedFrame> ivfFrames(std::string_view file) {
  if (!file.starts_with("DKIF") || file.size() < kIvfHeader) return {};
  std::vector<EncodedFrame> frames;
  for (size_t at = kIvfHeader; at < file.size();) {
    if (file.size() - at < kIvfFrameHeader) return {};
    // With a first payload of 100 bytes, at goes from 32 to 44 for the payload and to 144 for the
    // next header. It never passes file.size(), so the subtractions cannot wrap.
    const size_t size = little32(file.substr(at));
    at += kIvfFrameHeader;
    if (file.size() - at < size) return {};
    frames.push_back({std::string(file.substr(at, size))});
    at += size;
  }
  return frames;
}

// Each access unit from its delimiter (with the zero byte of a four-byte start code) to the next.
std::vector<EncodedFrame> accessUnits(std::string_view stream) {
  std::vector<size_t> starts;
  for (size_t at = stream.find(kDelimiter); at != stream.npos;
       at = stream.find(kDelimiter, at + 1)) {
    // In 00 00 00 01 09 at the start of the stream the match is at 1, and the unit starts at 0.
    starts.push_back(at > 0 && stream[at - 1] == '\0' ? at - 1 : at);
  }
  std::vector<EncodedFrame> frames;
  for (size_t i = 0; i < starts.size(); ++i) {
    // The last unit runs to the end of the stream. Bytes before the first delimiter belong to no
    // frame.
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : stream.size();
    frames.push_back({std::string(stream.substr(starts[i], end - starts[i]))});
  }
  return frames;
}

}  // namespace

bool EncodeTestPattern(const std::string& path, const std::string& options, int count, int width,
                       int height, const std::string& rate) {
  // The aud=1 setting makes x264 write the delimiters that accessUnits cuts at.
  const bool h264 = path.ends_with(".h264");
  // SVT-AV1 logs its settings unless told to report errors only.
  const std::string command = platform::Sprintf(
      "SVT_LOG=1 ffmpeg -v error -y -f lavfi -i testsrc2=size=%dx%d:rate=%s -frames:v %d %s %s "
      "-f %s '%s' && echo ok",
      width, height, rate, count, options, h264 ? "-x264-params aud=1" : "", h264 ? "h264" : "ivf",
      path);
  // The shell reaches echo only when ffmpeg exits with status 0, so the output stands in for the
  // exit status.
  return CommandOutput(command) == "ok\n";
}

std::vector<EncodedFrame> ReadFrames(const std::string& path) {
  const std::string file = readFile(path);
  std::vector<EncodedFrame> frames = path.ends_with(".ivf") ? ivfFrames(file) : accessUnits(file);
  const auto packets = Probe(path, "packet=flags");
  // Flags are matched by index, so unequal counts would mark the wrong frames as key.
  if (packets.size() != frames.size()) return {};
  for (size_t i = 0; i < frames.size(); ++i) {
    frames[i].key = packets[i].at("flags").starts_with("K");
  }
  return frames;
}

std::vector<std::map<std::string, std::string>> Probe(const std::string& path,
                                                      const std::string& entries,
                                                      const std::string& options) {
  std::istringstream out(CommandOutput(platform::Sprintf(
      "ffprobe -v error -select_streams v:0 %s -show_entries %s '%s'", options, entries, path)));
  std::vector<std::map<std::string, std::string>> sections;
  for (std::string line; std::getline(out, line);) {
    // Closing lines such as "[/PACKET]" also start with "[", so they are tested first; otherwise
    // each would open an empty section.
    if (line.starts_with("[/")) continue;
    if (line.starts_with("[")) {
      sections.emplace_back();
      continue;
    }
    // Splits at the first '=', so a value may hold more of them: "flags=K__" gives flags the value
    // "K__".
    const size_t eq = line.find('=');
    if (eq != line.npos && !sections.empty()) {
      sections.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return sections;
}

// The pictures follow one another with no header between them, so the caller has to know their
// size and pixel format to tell them apart.
std::string Decode(const std::string& path, const std::string& inputOptions,
                   const std::string& outputOptions) {
  return CommandOutput(platform::Sprintf("ffmpeg -v error %s -i '%s' %s -f rawvideo -",
                                         inputOptions, path, outputOptions));
}

}  // namespace tavrel::testsupport
