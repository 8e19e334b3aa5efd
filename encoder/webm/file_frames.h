// Reading a whole WebM file of one video track, front to back, with libwebm's parser: the
// track's header, then every frame (its time, key flag, payload and block additions) handed over
// as it is read, so that one frame at a time is in memory. A pass that needs only the frames'
// times and key flags skips their payloads, which a regular file then does not even read.
//
// A file that is not one whole WebM segment of one video track fails: more than one track, a
// track that is not video, laced blocks, a time-code scale other than 1 ms (frame times are whole
// milliseconds, as the writer writes them), a file that ends inside an element, and bytes after
// the segment; an element that declares more bytes than the file holds (before anything is
// allocated for it); a descriptor that is not a regular file. A block group without a block holds
// no frame and is passed over.
//
// ReadWebMFile runs on the calling thread; calls on distinct descriptors may run at once.
#ifndef TAVREL_ENCODER_WEBM_FILE_FRAMES_H_
#define TAVREL_ENCODER_WEBM_FILE_FRAMES_H_

#include <functional>

#include "encoder/webm/writer.h"
#include "platform/error.h"

namespace tavrel::encoder::webm {

enum class Payloads { kRead, kSkip };

// What ReadWebMFile hands over. An error that a function returns stops the reading and is
// returned as it is.
struct WebMFileVisitor {
  // The track's header, its default duration as the file has it and its part as the segment's
  // PART_FRAMES tag before the first frame has it; once, before the first frame
  // (at the end for a file without frames).
  std::function<platform::Error(const WebMHeader&)> header;
  // Each frame, in file order; the payload is empty when skipped. The views live for the call.
  std::function<platform::Error(const WebMFrame&)> frame;
};

// Reads the WebM file on fd, a regular file, from its current position to its end.
[[nodiscard]] platform::Error ReadWebMFile(int fd, Payloads payloads,
                                           const WebMFileVisitor& visitor);

}  // namespace tavrel::encoder::webm

#endif  // TAVREL_ENCODER_WEBM_FILE_FRAMES_H_
