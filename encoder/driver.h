// The encoder's driver: PNG frames from one file descriptor become WebM bytes on another.
//
// runEncoder finds the browser (the running one that OVK_BROWSER_WS_URL names, or a private one
// it launches), opens the browser session, moves every frame that passes the header probe to
// the recorder, and copies the recorder's WebM pieces to the output, or, when OVK_FRAME_RATE
// sets a rate, retimes them onto that rate. OVK_PROGRESS=1 shows a progress line on standard
// error. Call it from one thread at a time.
#ifndef TAVREL_ENCODER_DRIVER_H_
#define TAVREL_ENCODER_DRIVER_H_

#include <chrono>

#include "platform/sync/chan.h"

namespace tavrel::encoder {

// How long a recording that is running when termination is requested gets to complete before
// the calls that still wait on the browser are cancelled.
inline constexpr std::chrono::seconds kTerminationGrace{5};

// Runs the encoder and returns the exit status: 0 after a normal end (also without any frame);
// 1 when OVK_FRAME_RATE is invalid (before any browser starts), when the browser, its session
// or the recording cannot be set up, when the recording failed, when reading the input, writing
// the output or retiming the recorded stream failed, or when terminate closed. terminate ends
// the run as the end of the input does (the recording is completed and everything is closed),
// without reading the rest of the input; during set-up it ends the launch wait, the dial and the
// set-up calls at once. After a failed write, and once the recording has ended, the rest of the
// input is not read either. A non-blocking output is waited for when it is full.
int runEncoder(int inputFd, int outputFd, const platform::Signal& terminate);

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_DRIVER_H_
