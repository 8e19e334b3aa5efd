// What the stages that read WebM with libwebm's parser share: the words for the parser's
// failures and the conversions of its parsed elements into the writer's values.
//
// All functions are pure and safe to call from any thread.
#ifndef TAVREL_ENCODER_WEBM_INTERNAL_PARSE_H_
#define TAVREL_ENCODER_WEBM_INTERNAL_PARSE_H_

#include <webm/dom_types.h>
#include <webm/reader.h>
#include <webm/status.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "encoder/webm/writer.h"

namespace tavrel::encoder::webm::internal {

// A callback's own failure, which stops the parser; the reason is kept beside it.
inline constexpr int32_t kStopped = 1;

// The parser's failure in words.
std::string StatusText(const ::webm::Status& status);

// The header values of a video track entry, with the segment's muxing and writing apps.
WebMHeader HeaderOf(const ::webm::TrackEntry& entry, std::string muxingApp, std::string writingApp);

// Reads the rest of a frame's payload of size bytes from reader into buffer, which holds at least
// size bytes; remaining counts down what is still to be read, as the parser's OnFrame gives it.
::webm::Status ReadPayload(::webm::Reader* reader, uint64_t size, uint64_t* remaining,
                           std::string& buffer);

// The bytes of a binary element's value.
inline std::string_view Bytes(const std::vector<uint8_t>& data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace tavrel::encoder::webm::internal

#endif  // TAVREL_ENCODER_WEBM_INTERNAL_PARSE_H_
