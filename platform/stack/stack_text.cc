/*
 * Turns a thread's return addresses into stack dump text. ThreadStackText and
 * ThreadStackTextAddresses collect them through one shared helper, so both start at the same
 * frame. Formatting happens in AppendFrameLines, which steps each address back to its call site
 * for symbolising and forward again for printing.
 */
#include "platform/stack/stack_text.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "platform/os/thread_number.h"
#include "platform/stack/qualified_name.h"
#include "platform/stack/stack.h"

namespace tavrel::platform::stack {
namespace {

template <class T>
void appendNumber(T value, std::string& out, int base = 10) {
  // A 64-bit value takes at most 20 characters in base 10, sign included, so 24 leave room and the
  // result's error code is not looked at.
  char digits[24];
  out.append(digits, std::to_chars(digits, std::end(digits), value, base).ptr);
}

// The return addresses of the calling thread's caller and its callers. Inlined into both public
// functions, so that each leaves out exactly its own frame.
[[gnu::always_inline]] inline std::vector<uintptr_t> addressesAboveCaller() {
  std::vector<uintptr_t> addresses = CallerPCs(1);  // 1: the public function's own frame
  for (uintptr_t& address : addresses) ++address;   // call sites back to return addresses
  return addresses;
}

}  // namespace

void AppendFrameLines(std::span<const uintptr_t> returnAddresses, std::string& out) {
  std::vector<uintptr_t> callSites(returnAddresses.begin(), returnAddresses.end());
  // A return address points past its call and may already belong to the next source line or
  // function; one byte back lies within the call.
  for (uintptr_t& pc : callSites) --pc;
  const std::vector<Frame> frames = Symbolize(callSites);
  const std::vector<std::string> names = QualifiedFunctionNames(frames);
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& frame = frames[i];
    out += names[i];
    out += "(...)\n\t";
    const uintptr_t returnAddress = frame.pc + 1;
    // Without a function start there is nothing to measure an offset from, so the plain address is
    // printed.
    if (frame.position.file.empty() || frame.entry == 0) {
      out += "pc=0x";
      appendNumber(returnAddress, out, 16);
    } else {
      out += frame.position.file;
      out += ':';
      appendNumber(frame.position.line, out);
      out += " +0x";
      appendNumber(returnAddress - frame.entry, out, 16);
    }
    out += '\n';
  }
}

// Needs a frame of its own, because the helper passes over exactly one.
[[gnu::noinline]] size_t ThreadStackText(std::span<char> buffer) {
  const std::vector<uintptr_t> addresses = addressesAboveCaller();
  std::string text = "thread ";
  appendNumber(os::ThreadNumber(), text);
  text += " [running]:\n";
  AppendFrameLines(addresses, text);
  text += '\n';
  // A cut can fall mid-line, and no terminating NUL is added.
  const size_t n = std::min(text.size(), buffer.size());
  std::copy_n(text.begin(), n, buffer.begin());
  return n;
}

[[gnu::noinline]] std::vector<uintptr_t> ThreadStackTextAddresses() {
  return addressesAboveCaller();
}

}  // namespace tavrel::platform::stack
