// Compiled without debug information: the source file of these call sites is unknown.
#include "base/log/testdata/fixture.h"

namespace tavrel::base::log::testdata {

bool noDebugV(Level level) { return static_cast<bool>(V(level)); }

}  // namespace tavrel::base::log::testdata
