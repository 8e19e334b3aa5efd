// The output stage without retiming: the recorder's pieces go to the output exactly as they
// come, and, when asked, the frames they hold are counted on the way (for the progress line)
// with libwebm's parser. Counting never changes or holds back a byte: a stream the parser
// cannot read is still copied whole, and only the count stops.
//
// CopyChunks runs on the task that calls it; the counter may be read from any thread.
#ifndef TAVREL_ENCODER_WEBM_COPIER_H_
#define TAVREL_ENCODER_WEBM_COPIER_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "encoder/webm/writer.h"
#include "platform/error.h"
#include "platform/sync/chan.h"

namespace tavrel::encoder::webm {

// Appends every piece of chunks to output in order and returns the first write failure, after
// which the remaining pieces are read and dropped, so that their producer never waits for room.
// Closes done when the pieces have ended or at the failure. With framesWritten, stores there the
// number of frames in the pieces written so far.
[[nodiscard]] platform::Error CopyChunks(platform::Queue<std::string>& chunks,
                                         media::Output& output, platform::Signal& done,
                                         std::atomic<int64_t>* framesWritten = nullptr);

}  // namespace tavrel::encoder::webm

#endif  // TAVREL_ENCODER_WEBM_COPIER_H_
