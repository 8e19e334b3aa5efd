// The encoder's driver: PNG images from the input become encoded video on the output.
//
// runEncoder finds the browser (the running one at the settings' address, or a private one it
// launches), opens the browser session, and hands the input's frames to the engine that the
// settings choose, which writes the output. At the end it reports the images that were skipped,
// and fails a run whose input held bytes but no image that could be encoded. Call it from one
// thread at a time.
#ifndef TAVREL_ENCODER_DRIVER_H_
#define TAVREL_ENCODER_DRIVER_H_

#include <string>
#include <vector>

#include "encoder/engine/engine.h"
#include "encoder/set_up_failure.h"
#include "encoder/settings.h"
#include "platform/sync/chan.h"

namespace tavrel::encoder {

// What a run reads and writes, and how it speaks to the person who started it.
struct Invocation {
  Settings settings{};
  std::vector<std::string> inputs{};  // as ResolveInputs gives them; none: standard input
  std::string outputPath{};           // empty: standard output
  // A set-up failure is told in words (SetUpFailure) when forPeople, or when standard error is
  // a terminal; otherwise only at encoder=1 verbosity.
  bool forPeople = false;
  // With forPeople: whether to say that the input is read from a terminal, when it is.
  bool hints = false;
  SettingNames names{};
};

// The standard streams of a run.
struct Streams {
  int in = 0;
  int out = 1;
  bool stderrTerminal = false;
};

// Runs the encoder and returns the exit status: 0 after a normal end (also without any input);
// 1 when standard output is a terminal and the video would go there, when the browser, its
// session or the recording cannot be set up, when the input held bytes but no image could be
// encoded, when the recording failed, when reading the input or writing the output failed, or
// when terminate closed. terminate ends the run at once, in every phase: the launch wait, the
// dial, the set-up calls and a call that waits on the page end, the frames not yet handed to the
// page and the rest of the input are left; the recording so far is completed where the browser
// still answers, and everything is closed. A non-blocking output is waited for when it is full.
int runEncoder(const Invocation& run, const Streams& streams, const platform::Signal& terminate);

// As runEncoder, encoding with engine.
int runEngine(engine::Engine engine, const Invocation& run, const Streams& streams,
              const platform::Signal& terminate);

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_DRIVER_H_
