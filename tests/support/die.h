// Ending a benchmark or helper program on a step that failed.
#ifndef TAVREL_TESTS_SUPPORT_DIE_H_
#define TAVREL_TESTS_SUPPORT_DIE_H_

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tavrel::testsupport {

// Writes "<program>: <what>: <err>" to standard error and exits with status 1.
[[noreturn]] inline void Die(std::string_view what, const platform::Error& err) {
  std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, std::string(what).c_str(),
               err.Text().c_str());
  std::exit(1);
}

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_DIE_H_
