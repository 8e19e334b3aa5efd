// Code of the main package (import path "main") for tests of caller naming elsewhere: each
// function names itself through ImportPath(1) and FunctionName(1). Compiled into those tests
// only, never into the program.
#ifndef TAVREL_ENCODER_IMPORTPATH_FIXTURE_H_
#define TAVREL_ENCODER_IMPORTPATH_FIXTURE_H_

#include "base/importpath/testdata/naming_fixture.h"

namespace tavrel::encoder::fixture {

base::importpath::testdata::Names mainFunction();

struct MainReceiver {
  base::importpath::testdata::Names Method() const;
};

base::importpath::testdata::Names mainLambda();

}  // namespace tavrel::encoder::fixture

#endif  // TAVREL_ENCODER_IMPORTPATH_FIXTURE_H_
