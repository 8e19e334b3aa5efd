// Which package and which function make the current call, from the call stack.
//
// Names are fully qualified function names: the import path, ".", and the function's name in
// the package ("tavrel3/base/flag.FlagSet.install", "main.main"; see
// platform/stack/qualified_name.h). Frames count source-level calls: a call inlined by the
// compiler is a frame of its own. Names of the alternative compiler's form (mangled package
// paths, and its main-package initialiser kMainInitialiserSymbol) are understood as well. When no
// frame can be found the answer is "???". All functions are safe to call from any thread.
#ifndef TAVREL_BASE_IMPORTPATH_IMPORTPATH_H_
#define TAVREL_BASE_IMPORTPATH_IMPORTPATH_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavrel::base::importpath {

// The alternative compiler's reserved symbol for the initialiser of the main package.
inline constexpr std::string_view kMainInitialiserSymbol = "__tav_init_main";

// The package's start-up: starts the demangler. Idempotent; runs on the start-up thread.
void StartUp();

// The import path of the package of the function depth frames above ImportPath (0 is
// ImportPath itself, 1 its caller). For a method or a lambda it reads the package path, "." and
// the enclosing type or function ("tavrel3/base/flag.FlagSet"), as the name is cut at its last
// "." unless that part names a package initialiser.
std::string ImportPath(int depth);

// The fully qualified name of the function depth frames above FunctionName, with every ".."
// replaced by ".".
std::string FunctionName(int depth);

// A caller captured cheaply as program counters and named only when first asked, so that code
// running at start-up never reads the debug information. Copies share one capture. Safe to use
// from any thread.
class Caller {
 public:
  // Captures the calling thread's stack from the frame depth levels above Capture on (0 is
  // Capture itself, 1 its caller).
  static Caller Capture(int depth);

  // ImportPath and FunctionName of that frame, computed on the first call of either.
  const std::string& ImportPath() const;
  const std::string& FunctionName() const;

 private:
  struct State;
  explicit Caller(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace tavrel::base::importpath

#endif  // TAVREL_BASE_IMPORTPATH_IMPORTPATH_H_
