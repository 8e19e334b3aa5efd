// The program's version: the git description of its source, stamped at build time.
//
// Safe to call from any thread.
#ifndef TAVREL_ENCODER_VERSION_TEXT_H_
#define TAVREL_ENCODER_VERSION_TEXT_H_

#include <string_view>

namespace tavrel::encoder {

// The output of `git describe --always --dirty --tags` when the program was built, or
// "unknown" when it was built outside a git checkout.
std::string_view versionText();

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_VERSION_TEXT_H_
