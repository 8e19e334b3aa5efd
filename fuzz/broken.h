// For the fuzzers: the end of a run whose input made the code under test break a promise of its
// own, with what broke on standard error so that the report says more than "deadly signal".
#ifndef TAVREL_FUZZ_BROKEN_H_
#define TAVREL_FUZZ_BROKEN_H_

#include <cstdio>
#include <cstdlib>

#include "platform/error.h"

namespace tavrel::fuzz {

// Prints "broken: <what>" (and the error's text, when there is one), then aborts.
[[noreturn]] inline void Broken(const char* what, const platform::Error& err = {}) {
  std::fprintf(stderr, "broken: %s%s%s\n", what, err ? ": " : "", err.Text().c_str());
  std::abort();
}

}  // namespace tavrel::fuzz

#endif  // TAVREL_FUZZ_BROKEN_H_
