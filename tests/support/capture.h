// Capturing what code writes to a file descriptor, for tests.
//
// Safe to call from any thread; each call uses a pipe of its own.
#ifndef TAVREL_TESTS_SUPPORT_CAPTURE_H_
#define TAVREL_TESTS_SUPPORT_CAPTURE_H_

#include <functional>
#include <string>

namespace tavrel::testsupport {

// Calls write with the write end of a new pipe, then closes it, and returns everything written
// to it (read on a thread of its own, so that write may write any amount).
std::string CaptureWrites(const std::function<void(int fd)>& write);

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_CAPTURE_H_
