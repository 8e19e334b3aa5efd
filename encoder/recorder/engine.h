// The media recorder engine: each frame is drawn on a canvas in a hidden tab and recorded by the
// page's media recorder (EncodeWebM); the recorded WebM goes to the output as it comes, or
// retimed onto the frame rate when one is set.
//
// Call Encode from one thread at a time.
#ifndef TAVREL_ENCODER_RECORDER_ENGINE_H_
#define TAVREL_ENCODER_RECORDER_ENGINE_H_

#include "encoder/engine/engine.h"

namespace tavrel::encoder::recorder {

// Hands every frame that passes the header probe to the recorder, in order, and writes what it
// records. A recording that cannot be set up is a set-up failure; one that fails has written its
// line; a failed write is still to be reported. Once the output has failed or the recording has
// ended, the rest of the input is left unread.
engine::Outcome Encode(const engine::Job& job);

}  // namespace tavrel::encoder::recorder

#endif  // TAVREL_ENCODER_RECORDER_ENGINE_H_
