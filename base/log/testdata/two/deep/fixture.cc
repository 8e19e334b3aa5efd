/*
 * Makes verbose checks that belong to this file, answered as plain bools.
 */
#include "base/log/testdata/fixture.h"

namespace tavrel::base::log::testdata {

bool twoV(Level level) { return static_cast<bool>(V(level)); }

bool twoVDepth(int depth, Level level) { return static_cast<bool>(VDepth(depth, level)); }

}  // namespace tavrel::base::log::testdata
