#include "base/importpath/testdata/naming_fixture.h"

#include <functional>
#include <mutex>

#include "base/importpath/importpath.h"
#include "base/importpath/testdata/inlined/inlined.h"

// Some lambdas are kept out of line, or inlined, where a case is about one of the two; the rest
// are left to the compiler, which inlines them in an optimised build.
#define OUT_OF_LINE __attribute__((noinline))

namespace tavrel::base::importpath::testdata {

Names startUpNames;

Names plainFunction() { return Names{ImportPath(1), FunctionName(1), __LINE__}; }

Names Receiver::Method() const { return Names{ImportPath(1), FunctionName(1), __LINE__}; }

Names firstLambda() {
  auto first = []() OUT_OF_LINE { return Names{ImportPath(1), FunctionName(1), __LINE__}; };
  auto second = [](int) { return Names{}; };
  second(0);
  return first();
}

Names secondLambda() {
  auto first = [](int) { return Names{}; };
  auto second = []() OUT_OF_LINE { return Names{ImportPath(1), FunctionName(1), __LINE__}; };
  first(0);
  return second();
}

Names lambdaInLambda() {
  auto first = [] { return Names{}; };
  auto second = []() OUT_OF_LINE {
    auto inner = []() OUT_OF_LINE { return Names{ImportPath(1), FunctionName(1), __LINE__}; };
    return inner();
  };
  first();
  return second();
}

Names inlinedLambda() {
  auto inlined = []() __attribute__((always_inline)) {
    return Names{ImportPath(1), FunctionName(1), __LINE__};
  };
  return inlined();
}

Names lambdaThroughFunction() {
  auto first = [](int) { return Names{}; };
  const std::function<Names()> second = [] {
    return Names{ImportPath(1), FunctionName(1), __LINE__};
  };
  first(0);
  return second();
}

Names lambdaThroughCallOnce() {
  static std::once_flag once;
  Names names;
  std::call_once(once, [&names] { names = Names{ImportPath(1), FunctionName(1), __LINE__}; });
  return names;
}

Names directLambda() {
  auto first = [](int) { return Names{}; };
  auto second = [] { return Names{ImportPath(1), FunctionName(1), __LINE__}; };
  first(0);
  return second();
}

Names genericLambda() {
  auto named = [](auto line) { return Names{ImportPath(1), FunctionName(1), line}; };
  return named(__LINE__);
}

// Captured only: naming reads the debug information, which a static initialiser should not.
const Caller staticInitialiser = Caller::Capture(1);

void StartUp() { startUpNames = Names{ImportPath(1), FunctionName(1), __LINE__}; }

InlinedNames callsInlined() {
  InlinedNames names = inlinedNames();
  return names;
}

}  // namespace tavrel::base::importpath::testdata
