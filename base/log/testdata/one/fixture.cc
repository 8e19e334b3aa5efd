/*
 * Makes verbose checks that belong to this file, directly or through twoVDepth, and hands back
 * each answer as a bool.
 */
#include "base/log/testdata/fixture.h"

namespace tavrel::base::log::testdata {

bool oneV(Level level) { return static_cast<bool>(V(level)); }

bool oneOtherV(Level level) { return static_cast<bool>(V(level)); }

bool oneVDepth(int depth, Level level) { return static_cast<bool>(VDepth(depth, level)); }

bool oneThroughTwo(int depth, Level level) { return twoVDepth(depth, level); }

}  // namespace tavrel::base::log::testdata
