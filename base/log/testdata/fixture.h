// Verbose checks made from fixed places in the source tree, for the tests of V: two files with
// the same base name, fixture, in testdata/one/ and testdata/two/deep/, and one whose source file
// the debug information does not know.
#ifndef TAVREL_BASE_LOG_TESTDATA_FIXTURE_H_
#define TAVREL_BASE_LOG_TESTDATA_FIXTURE_H_

#include "base/log/verbose.h"

namespace tavrel::base::log::testdata {

// V(level) at testdata/one/fixture.cc, from two call sites of their own.
bool oneV(Level level);
bool oneOtherV(Level level);
// VDepth(depth, level) at testdata/one/fixture.cc: with depth 1, for the caller's file.
bool oneVDepth(int depth, Level level);
// twoVDepth called from testdata/one/fixture.cc: depth 1 answers for that file, depth 2 for the
// caller of oneThroughTwo.
bool oneThroughTwo(int depth, Level level);
// V(level) at testdata/two/deep/fixture.cc.
bool twoV(Level level);
// VDepth(depth, level) at testdata/two/deep/fixture.cc.
bool twoVDepth(int depth, Level level);
// V(level) in testdata/nodebug/fixture.cc, which is compiled without debug information.
bool noDebugV(Level level);

}  // namespace tavrel::base::log::testdata

#endif  // TAVREL_BASE_LOG_TESTDATA_FIXTURE_H_
