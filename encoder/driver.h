// The encoder's driver: PNG frames from one file descriptor become encoded video on another.
//
// runEncoder reads the settings, finds the browser (the running one that OVK_BROWSER_WS_URL
// names, or a private one it launches), opens the browser session, and hands the input's frames
// to the engine that OVK_ENGINE chooses, which writes the output. OVK_PROGRESS=1 shows a progress
// line on standard error. Call it from one thread at a time.
#ifndef TAVREL_ENCODER_DRIVER_H_
#define TAVREL_ENCODER_DRIVER_H_

#include "encoder/engine/engine.h"
#include "encoder/settings.h"
#include "platform/sync/chan.h"

namespace tavrel::encoder {

// Runs the encoder and returns the exit status: 0 after a normal end (also without any frame);
// 1 when a setting is invalid (before any browser starts), when the browser, its session or the
// recording cannot be set up, when the recording failed, when reading the input or writing the
// output failed, or when terminate closed. terminate ends the run at once, in every phase: the
// launch wait, the dial, the set-up calls and a call that waits on the page end, the frames not
// yet handed to the page and the rest of the input are left; the recording so far is completed
// where the browser still answers, and everything is closed. A non-blocking output is waited for
// when it is full.
int runEncoder(int inputFd, int outputFd, const platform::Signal& terminate);

// As runEncoder with settings already read, encoding with engine. Set-up failures are silent
// (shown at encoder=1 verbosity); an engine's failure is reported in one error line.
int runEngine(engine::Engine engine, const Settings& settings, int inputFd, int outputFd,
              const platform::Signal& terminate);

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_DRIVER_H_
