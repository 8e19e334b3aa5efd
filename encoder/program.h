// The program after its start-up: the form its command line chooses, read into one run.
//
// Without arguments the program is a filter from standard input to standard output steered by
// the environment alone, and its messages are log lines. With arguments (ovk_encoder [OPTIONS]
// [INPUT...], encoder/options.h) it reads files and directories too, writes to a file with -o,
// has defaults chosen for people, and its messages start with "ovk_encoder: ". Call it once,
// from the main thread.
#ifndef TAVREL_ENCODER_PROGRAM_H_
#define TAVREL_ENCODER_PROGRAM_H_

#include <span>

#include "platform/sync/chan.h"

namespace tavrel::encoder {

// Runs the program on the standard streams and returns its exit status: 2 for a command line
// that cannot be run (one line naming the option, then a hint to --help); otherwise runEncoder's
// (encoder/driver.h), or 0 after --help and --version.
int RunProgram(std::span<char* const> argv, const platform::Signal& terminate);

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_PROGRAM_H_
