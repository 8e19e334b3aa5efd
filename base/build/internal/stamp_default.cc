// The stamp of a program that the build did not stamp. Weak, so that a generated stamp linked
// into the program replaces it; alone in its file, so that no reader can see its contents at
// compile time.
#include "base/build/internal/stamp.h"

namespace tavrel::base::build::internal {

[[gnu::weak]] extern const Stamp kLinkStamp{};

}  // namespace tavrel::base::build::internal
