// String on a Stack: the stack named frame by frame.
#include <charconv>
#include <iterator>

#include "base/stackdump/stackdump.h"
#include "platform/stack/qualified_name.h"
#include "platform/stack/stack.h"

namespace tavrel::base::stackdump {
namespace {

using platform::stack::Frame;

void appendNumber(uint64_t value, int base, std::string& out) {
  char digits[24];
  out.append(digits, std::to_chars(digits, std::end(digits), value, base).ptr);
}

// Code outside the repository: its source path, which the build records relative to the
// repository root for the repository's own files, is known and is not one of those.
bool outsideRepository(const Frame& frame) {
  const std::string& file = frame.position.file;
  return !file.empty() && !platform::stack::IsRepositoryPath(file);
}

void appendPosition(const Frame& frame, std::string& out) {
  out += '\t';
  out += frame.position.file;
  out += ':';
  appendNumber(frame.position.line, 10, out);
}

}  // namespace

std::string Stack::String() const {
  std::string out;
  out.reserve(4096);
  std::vector<uintptr_t> callSites(PC.begin(), PC.end());
  for (uintptr_t& pc : callSites) --pc;  // inside the call, where the debug information looks
  const std::vector<Frame> frames = platform::stack::Symbolize(callSites);
  const std::vector<std::string> names = platform::stack::QualifiedFunctionNames(frames);
  // The return address of the first inlined call of a group, for its function's offset; 0 for
  // none.
  uintptr_t remembered = 0;
  for (size_t i = 0; i + 1 < frames.size(); ++i) {  // the outermost frame is never shown
    const Frame& frame = frames[i];
    if (platform::stack::IsRuntimeFrame(frame) || outsideRepository(frame)) continue;
    const uintptr_t returnAddress = frame.pc + 1;
    out += names[i];
    if (frame.inlined) {
      out += "(...)\n";
      appendPosition(frame, out);
      if (remembered == 0) remembered = returnAddress;
    } else if (!frame.position.file.empty()) {
      out += "()\n";
      appendPosition(frame, out);
      out += " +0x";
      appendNumber((remembered != 0 ? remembered : returnAddress) - frame.entry, 16, out);
      remembered = 0;
    } else {
      out += "\n\tpc=0x";
      appendNumber(returnAddress, 16, out);
    }
    out += '\n';
  }
  return out;
}

}  // namespace tavrel::base::stackdump
