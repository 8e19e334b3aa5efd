// Stand-in for the base library's unrecoverable-failure routine until it lands: writes
// "panic: <message>", a blank line, and ends the process with status 2. Safe from any thread.
#ifndef TAVREL_BASE_INTERNAL_UNRECOVERABLE_H_
#define TAVREL_BASE_INTERNAL_UNRECOVERABLE_H_

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavrel::base::internal {

[[noreturn]] inline void Unrecoverable(std::string_view message) {
  std::fprintf(stderr, "panic: %.*s\n\n", static_cast<int>(message.size()), message.data());
  std::exit(2);
}

}  // namespace tavrel::base::internal

#endif  // TAVREL_BASE_INTERNAL_UNRECOVERABLE_H_
