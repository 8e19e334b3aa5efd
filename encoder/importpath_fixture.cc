/*
 * Collects an import path, a function name and a line number from inside a free function, a const
 * method and a lambda, using the same calls in each.
 */
#include "encoder/importpath_fixture.h"

#include "base/importpath/importpath.h"

namespace tavrel::encoder::fixture {

using base::importpath::FunctionName;
using base::importpath::ImportPath;
using base::importpath::testdata::Names;

Names mainFunction() { return Names{ImportPath(1), FunctionName(1), __LINE__}; }

Names MainReceiver::Method() const { return Names{ImportPath(1), FunctionName(1), __LINE__}; }

Names mainLambda() {
  // Without inlining, the lambda's body stays a function of its own, apart from mainLambda.
  auto named = []() __attribute__((noinline)) {
    return Names{ImportPath(1), FunctionName(1), __LINE__};
  };
  return named();
}

}  // namespace tavrel::encoder::fixture
