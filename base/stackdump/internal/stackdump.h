// The parts of stackdump that its tests reach directly. Safe to call from any thread.
#ifndef TAVREL_BASE_STACKDUMP_INTERNAL_STACKDUMP_H_
#define TAVREL_BASE_STACKDUMP_INTERNAL_STACKDUMP_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::base::stackdump::internal {

// text without the first n frames after its first line (two lines each); a blank line, and
// what follows it, always stays. A text without a newline comes back unchanged.
std::string pruneFrames(int n, std::string text);

// 1 when the platform's stack text includes the frame of its own routine, 0 when not; set by
// StartUp.
int captureFrameSkip();

// What StartUp decides for a routine that gives the return addresses its stack text would show
// if it were called in place of the call to textAddresses: 1 when they begin with the routine's
// own frame, else 0.
int frameSkipFor(std::vector<uintptr_t> (*textAddresses)());

}  // namespace tavrel::base::stackdump::internal

#endif  // TAVREL_BASE_STACKDUMP_INTERNAL_STACKDUMP_H_
