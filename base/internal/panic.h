// The base library's one way to end the process on an unrecoverable failure: a conflicting
// registration or a bad setting found at start-up, a flag declared twice, an exception that
// nothing handles.
//
// Panic runs the registered exit function (the logging library registers its exit flush), then
// writes "panic: <message>", a blank line and the calling thread's stack text to standard error
// and ends the process with status 2. All functions are safe to call from any thread.
#ifndef TAVREL_BASE_INTERNAL_PANIC_H_
#define TAVREL_BASE_INTERNAL_PANIC_H_

#include <exception>
#include <string_view>

namespace tavrel::base::internal {

// Makes fn the function that Panic runs first, replacing an earlier one; nullptr removes it.
// Panic runs it at most once in the life of the process.
void SetPanicExitFunction(void (*fn)());

// Ends the process as described above; never returns.
[[noreturn]] void Panic(std::string_view message);

// Panic for an exception that nothing handled: the message is the exception's type and, for a
// std::exception, ": " and its what() ("std::runtime_error: boom"); the stack is that of the
// thread that threw it, at the throw (platform/stack/throw_stack.h), or the calling thread's
// when the throw was not recorded.
[[noreturn]] void PanicOnException(const std::exception_ptr& failure);

}  // namespace tavrel::base::internal

#endif  // TAVREL_BASE_INTERNAL_PANIC_H_
