#include "base/importpath/testdata/naming_fixture.h"

#include "base/importpath/importpath.h"
#include "base/importpath/testdata/inlined/inlined.h"

// Lambdas are kept out of line unless inlining is what a case is about: the debug information
// knows an inlined lambda by its bare name only.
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

// Captured only: naming reads the debug information, which a static initialiser should not.
const Caller staticInitialiser = Caller::Capture(1);

void StartUp() { startUpNames = Names{ImportPath(1), FunctionName(1), __LINE__}; }

InlinedNames callsInlined() {
  InlinedNames names = inlinedNames();
  return names;
}

}  // namespace tavrel::base::importpath::testdata
