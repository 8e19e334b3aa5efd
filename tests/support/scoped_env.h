// An environment variable set or unset for the length of a scope, for tests.
//
// Not thread-safe: changing the environment races with every thread that reads it, so use this
// only on the test's main thread while no other thread runs.
#ifndef TAVREL_TESTS_SUPPORT_SCOPED_ENV_H_
#define TAVREL_TESTS_SUPPORT_SCOPED_ENV_H_

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace tavrel::testsupport {

class ScopedEnv {
 public:
  // Sets the variable name to value, or unsets it when value is nullopt.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Restores the variable as it was.
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_SCOPED_ENV_H_
