// The encoder's driver: PNG frames from one file descriptor become WebM bytes on another.
//
// runEncoder finds the browser (the running one that OVK_BROWSER_WS_URL names, or a private one
// it launches), opens the browser session, moves every frame that passes the header probe to
// the recorder, and copies the recorder's WebM pieces to the output. Call it from one thread at
// a time.
#ifndef TAVREL_ENCODER_DRIVER_H_
#define TAVREL_ENCODER_DRIVER_H_

#include "platform/sync/chan.h"

namespace tavrel::encoder {

// Runs the encoder and returns the exit status: 0 after a normal end (also without any frame);
// 1 when the browser, its session or the recording cannot be set up, when the recording failed,
// when reading the input or writing the output failed, or when terminate closed. terminate ends the run as the end of the input does (the
// recording is completed and everything is closed), without reading the rest of the input.
int runEncoder(int inputFd, int outputFd, const platform::Signal& terminate);

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_DRIVER_H_
