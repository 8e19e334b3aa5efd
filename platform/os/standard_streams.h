// The standard descriptors 0, 1 and 2 at start-up.
//
// A program started with one of them closed would hand that number to the first descriptor it
// opens (a socket, an event descriptor, a file), which then receives what was meant for the
// stream. Call OpenClosedStandardDescriptors first thing in main, on the only thread.
#ifndef TAVREL_PLATFORM_OS_STANDARD_STREAMS_H_
#define TAVREL_PLATFORM_OS_STANDARD_STREAMS_H_

namespace tavrel::platform::os {

// Opens each closed standard descriptor on /dev/null: 0 for reading (an empty input), 1 for
// reading only, so that every write to it fails (with EBADF) instead of losing the output
// silently, and 2 for writing (diagnostics are dropped).
void OpenClosedStandardDescriptors();

}  // namespace tavrel::platform::os

#endif  // TAVREL_PLATFORM_OS_STANDARD_STREAMS_H_
