// The program's join command, "ovk_encoder join [-y] -o OUT PART...": one video from parts of it
// encoded apart (with --frames), without re-encoding (encoder/join/join.h), and the frame count
// that the parts' ranges are cut from, "ovk_encoder --count-frames [INPUT...]".
//
// ParseJoinOptions uses getopt_long's process-wide state: call it from one thread at a time.
// RunJoin and CountFrames run on the calling thread.
#ifndef TAVREL_ENCODER_JOIN_COMMAND_H_
#define TAVREL_ENCODER_JOIN_COMMAND_H_

#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/sync/chan.h"

namespace tavrel::encoder {

// The name that makes the first argument the join command.
inline constexpr char kJoinCommand[] = "join";

struct JoinOptions {
  bool help = false;
  std::vector<std::string> parts;
  std::string output;  // "-": standard output
  bool overwrite = false;
};

// Parses the arguments after "join". Fails with one line on an unknown option, a missing value,
// no -o and no part.
[[nodiscard]] platform::Result<JoinOptions> ParseJoinOptions(std::span<char* const> argv);

// Joins the parts into the output; returns the exit status: 1, after one error line, when the
// output exists without overwrite, a part cannot be read, or the parts do not fit together
// ("<part>: <difference>"), and nothing is written then; 1 when writing fails.
int RunJoin(const JoinOptions& options);

// Writes to fd the number of frames in the inputs (as ResolveInputs gives them; none: standard
// input read from in) as the splitter numbers them for --frames, runs of other bytes included;
// returns the exit status: 1 after one error line when an input cannot be read or terminate
// closes first.
int CountFrames(const std::vector<std::string>& inputs, int in, int fd,
                const platform::Signal& terminate);

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_JOIN_COMMAND_H_
