// The seam between the join and a container: a container's side of the join reads its parts,
// fills each one's Part (parts.h) and orders them with OrderParts; the Joiner it then makes writes
// them as one file. WebM parts have one (webm_join.h), MP4 parts another (mp4_join.h).
//
// A Joiner is used from one thread at a time.
#ifndef TAVREL_ENCODER_JOIN_INTERNAL_JOINER_H_
#define TAVREL_ENCODER_JOIN_INTERNAL_JOINER_H_

#include "encoder/media/output.h"
#include "platform/error.h"

namespace tavrel::encoder::join::internal {

class Joiner {
 public:
  virtual ~Joiner() = default;
  // Writes the parts, which were found to fit together, to out as one file.
  [[nodiscard]] virtual platform::Error Write(media::Output& out) = 0;
};

}  // namespace tavrel::encoder::join::internal

#endif  // TAVREL_ENCODER_JOIN_INTERNAL_JOINER_H_
