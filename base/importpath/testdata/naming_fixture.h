// Functions of a library package at a known path (import path
// "tavrel3/base/importpath/testdata"), each naming itself through ImportPath(1) and
// FunctionName(1), for tests of the names of real frames.
#ifndef TAVREL_BASE_IMPORTPATH_TESTDATA_NAMING_FIXTURE_H_
#define TAVREL_BASE_IMPORTPATH_TESTDATA_NAMING_FIXTURE_H_

#include <string>

#include "base/importpath/importpath.h"

namespace tavrel::base::importpath::testdata {

struct Names {
  std::string importPath;
  std::string functionName;
  // The line of the naming calls; it also keeps the compiler from folding alike functions into
  // one, which would leave them one name.
  int line = 0;
};

Names plainFunction();

struct Receiver {
  Names Method() const;
};

// From the first of two lambdas, from the second, and from a lambda inside the second.
Names firstLambda();
Names secondLambda();
Names lambdaInLambda();

// From a lambda that the compiler inlines.
Names inlinedLambda();

// From lambdas left to the compiler's choices, as most are: the second of a function's lambdas,
// run through std::function; the first, run through std::call_once; the second, called directly;
// the first, a generic one.
Names lambdaThroughFunction();
Names lambdaThroughCallOnce();
Names directLambda();
Names genericLambda();

// The package's start-up routine; it keeps its names in startUpNames.
void StartUp();
extern Names startUpNames;

// The caller of a capture made by the file's static initialiser, as the initialisation of a
// variable at namespace scope runs it.
extern const Caller staticInitialiser;

// From a call inlined from inlined/inlined.h: the inlined function's own names, and those of
// the function it was inlined into (one frame further up).
struct InlinedNames {
  Names inlined;
  Names caller;
};
InlinedNames callsInlined();

}  // namespace tavrel::base::importpath::testdata

#endif  // TAVREL_BASE_IMPORTPATH_TESTDATA_NAMING_FIXTURE_H_
