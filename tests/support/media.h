// Media for tests: small PNG images made on the spot, and the number of frames in a WebM
// recording.
//
// Pure functions; safe to call from any thread.
#ifndef TAVREL_TESTS_SUPPORT_MEDIA_H_
#define TAVREL_TESTS_SUPPORT_MEDIA_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::testsupport {

// A PNG file of width x height pixels, all of the colour red, green, blue.
std::string SolidPNG(uint32_t width, uint32_t height, uint8_t red, uint8_t green, uint8_t blue);

// The number of video frames in a WebM recording: its SimpleBlock and BlockGroup elements, found
// by walking the element headers, entering Segment and Cluster. A cut-off end is ignored.
int CountWebMFrames(std::string_view webm);

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_MEDIA_H_
