// The stack of the calling thread as text, in the form stack dumps print it.
//
// A thread's text is a first line "thread N [running]:" (N from os::ThreadNumber), then two lines
// per frame, innermost first: the function's qualified name followed by "(...)" (its argument
// words are not known), and, indented by a tab, "file:line +0xoffset" (the offset of the return
// address from the start of the function; "pc=0x<address>" instead when the source position is
// unknown). Calls inlined at an address come as frames of their own, before the function that
// holds them. A blank line ends the text. Symbolising reads the executable's debug information on
// first use. All functions are safe to call from any thread.
#ifndef TAVREL_PLATFORM_STACK_STACK_TEXT_H_
#define TAVREL_PLATFORM_STACK_STACK_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavrel::platform::stack {

// Writes the calling thread's text into buffer, from the caller of ThreadStackText outwards,
// cut at the buffer's end. Returns the number of bytes written: buffer.size() when it was cut or
// fitted exactly.
size_t ThreadStackText(std::span<char> buffer);

// The return addresses whose frames ThreadStackText would show if it were called in place of
// this call, innermost first. Lets callers learn which frames the text starts with without
// symbolising.
std::vector<uintptr_t> ThreadStackTextAddresses();

// Appends the two-line entries of the frames at the return addresses; for the innermost address
// of an interrupted thread, pass the interrupted instruction's address plus one.
void AppendFrameLines(std::span<const uintptr_t> returnAddresses, std::string& out);

}  // namespace tavrel::platform::stack

#endif  // TAVREL_PLATFORM_STACK_STACK_TEXT_H_
