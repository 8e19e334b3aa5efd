// A function that is always inlined, of the package "tavrel3/base/importpath/testdata/inlined".
#ifndef TAVREL_BASE_IMPORTPATH_TESTDATA_INLINED_INLINED_H_
#define TAVREL_BASE_IMPORTPATH_TESTDATA_INLINED_INLINED_H_

#include "base/importpath/importpath.h"
#include "base/importpath/testdata/naming_fixture.h"

namespace tavrel::base::importpath::testdata {

[[gnu::always_inline]] inline InlinedNames inlinedNames() {
  InlinedNames names;
  names.inlined = Names{ImportPath(1), FunctionName(1), __LINE__};
  names.caller = Names{ImportPath(2), FunctionName(2), __LINE__};
  return names;
}

}  // namespace tavrel::base::importpath::testdata

#endif  // TAVREL_BASE_IMPORTPATH_TESTDATA_INLINED_INLINED_H_
