#include "base/importpath/importpath.h"

#include <algorithm>
#include <mutex>
#include <span>
#include <vector>

#include "base/demangle/demangle.h"
#include "base/importpath/internal/naming.h"
#include "platform/stack/qualified_name.h"
#include "platform/stack/stack.h"

namespace tavrel::base::importpath {
namespace {

// The number of frames, from the asked-for one on, that naming looks at.
constexpr size_t kMaxFrames = 5;

}  // namespace

struct Caller::State {
  std::vector<uintptr_t> pcs;  // from Capture's own frame on
  int depth = 0;               // frames to pass from the first pc's on, inlined ones included
  std::once_flag named;
  std::string importPath;    // set once under named
  std::string functionName;  // set once under named

  void name() {
    const std::vector<std::string> names =
        platform::stack::QualifiedFunctionNames(platform::stack::Symbolize(pcs));
    const std::span<const std::string> captured =
        std::span(names).subspan(std::min(names.size(), static_cast<size_t>(depth)));
    const std::string caller =
        internal::callerName(captured.first(std::min(captured.size(), kMaxFrames)));
    importPath = internal::importPathOfName(caller);
    functionName = internal::functionNameOfName(caller);
  }
};

void StartUp() { demangle::StartUp(); }

// Kept out of line and called, never inlined, so that frame 0 is Capture's own.
[[gnu::noinline]] Caller Caller::Capture(int depth) {
  auto state = std::make_shared<State>();
  // Every pc gives at least one frame, so these are enough to reach the last frame needed.
  state->pcs.resize(depth < 0 ? 0 : static_cast<size_t>(depth) + kMaxFrames);
  state->pcs.resize(platform::stack::ReturnAddresses(0, state->pcs));
  for (uintptr_t& pc : state->pcs) --pc;  // into the call, where Symbolize looks
  state->depth = depth;
  return Caller(std::move(state));
}

const std::string& Caller::ImportPath() const {
  std::call_once(state_->named, &State::name, state_.get());
  return state_->importPath;
}

const std::string& Caller::FunctionName() const {
  std::call_once(state_->named, &State::name, state_.get());
  return state_->functionName;
}

[[gnu::noinline]] std::string ImportPath(int depth) {
  return Caller::Capture(depth + 1).ImportPath();
}

[[gnu::noinline]] std::string FunctionName(int depth) {
  return Caller::Capture(depth + 1).FunctionName();
}

}  // namespace tavrel::base::importpath
