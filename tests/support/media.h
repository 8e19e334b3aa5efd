// Test media: generated image streams and what ffprobe reads in a recording.
//
// The functions run ffmpeg or ffprobe as child processes; safe to call from any thread.
#ifndef TAVREL_TESTS_SUPPORT_MEDIA_H_
#define TAVREL_TESTS_SUPPORT_MEDIA_H_

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::testsupport {

// The output of a shell command; empty when it fails.
std::string CommandOutput(const std::string& command);

// count frames of ffmpeg's moving test pattern of the given size, as PNG files (or, with codec
// "mjpeg", JPEG files) back to back.
std::string TestStream(int count, int width, int height, const std::string& codec = "png");

// count frames of random noise of the given size as PNG files back to back: about 5.4 MB each at
// 1920x1080, as PNG cannot compress noise.
std::string NoiseStream(int count, int width, int height);

// The images of a stream of PNG files back to back (as TestStream gives), one string each.
std::vector<std::string> SplitFrames(const std::string& stream, const std::string& start);

// The images of TestStream, one string each.
std::vector<std::string> TestFrames(int count, int width, int height,
                                    const std::string& codec = "png");

// image with its signature and header intact and every later byte overwritten: it passes the
// header probe but does not decode.
std::string Undecodable(std::string image);

// ffprobe's view of the first video stream of the WebM file at path, with the frames counted:
// codec_name, width, height and nb_read_frames; empty when ffprobe cannot read it.
std::map<std::string, std::string> ProbeVideo(const std::string& path);

// n random base64 characters, the same for the same n: they compress no better than the base64
// of an image.
std::string Base64Noise(size_t n);

// A PNG chunk: the length of data, type, data and the CRC of type and data, all as PNG has them.
std::string PNGChunk(std::string_view type, std::string_view data);

// count grey PNG frames of the given size (at least 4x2) back to back, each showing its number
// (from 0, below 256) in binary as a grid of 4 by 2 black and white cells, which every codec keeps.
std::string NumberedStream(int count, int width, int height);

// The numbers that the frames decoded from the video at path show, in decode order, as
// NumberedStream draws them; empty when ffmpeg cannot decode it.
std::vector<int> ShownNumbers(const std::string& path, int width, int height);

// Writes bytes to a new file at path.
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_MEDIA_H_
