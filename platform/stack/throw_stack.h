// Unhandled exceptions: where they were thrown, so that an exception that nothing handles (and
// that platform/guarded.h's guard has unwound) is reported with the stack of its throw.
//
// The program's own __cxa_throw (the C++ run time's entry for every throw expression, the C++
// library's own throws included) records the throwing thread's return addresses beside the
// thrown object before it hands over to the run time's; the record goes when the exception
// object is destroyed. A rethrow (throw; or std::rethrow_exception) keeps the first throw's
// record. At most kMaxRecorded exceptions alive at once are recorded, with kMaxFrames frames
// each; one beyond that, or one never thrown (std::make_exception_ptr), has no record.
//
// Thread safety: all functions are safe to call from any thread; the records are guarded by a
// lock that is held only to copy a record in or out.
#ifndef TAVREL_PLATFORM_STACK_THROW_STACK_H_
#define TAVREL_PLATFORM_STACK_THROW_STACK_H_

#include <cstddef>
#include <exception>
#include <string>

namespace tavrel::platform::stack {

inline constexpr size_t kMaxRecorded = 64;
inline constexpr size_t kMaxFrames = 128;

// The stack text (stack_text.h) of the thread that threw failure, as it was at the throw:
// "thread N [running]:", the frames from the function that threw outwards, a blank line. Empty
// when the throw was not recorded.
std::string ThrownStackText(const std::exception_ptr& failure);

}  // namespace tavrel::platform::stack

#endif  // TAVREL_PLATFORM_STACK_THROW_STACK_H_
