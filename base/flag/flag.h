// The process-wide registry of named, typed settings ("flags") that the base libraries declare
// at start-up.
//
// Every declaration records the import path of the declaring package and the declaring
// function's full name (base/importpath); a second declaration of a name ends the process with a
// message that names both declaring packages, except that the program's main package may take
// over "v" and "version" in CommandLine. Nothing parses a command line: values change only
// through their Set. Naming a declaration reads the debug information, so it is done when first
// needed, never at start-up.
//
// Thread safety: declarations happen on the start-up thread and take no lock; CommandLine and
// its flags may then be read from any thread. A flag's lazily named fields are safe to read
// from any thread. The registry's value types take no lock in Set.
#ifndef TAVREL_BASE_FLAG_FLAG_H_
#define TAVREL_BASE_FLAG_FLAG_H_

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tavrel::base::flag {

// The value behind a flag.
class Value {
 public:
  virtual ~Value() = default;
  // The current value in its own type; empty when the value gives none.
  virtual std::any Get() const = 0;
  // Parses text and stores it; the parser's error on failure.
  virtual platform::Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
};

// A field computed on first read and kept; copies share it. Safe to read from any thread.
template <class T>
class Lazy {
 public:
  Lazy() : Lazy(T{}) {}
  explicit Lazy(T value) : state_(std::make_shared<State>()) {
    std::call_once(state_->once, [&] { state_->value = std::move(value); });
  }
  explicit Lazy(std::function<T()> compute) : state_(std::make_shared<State>()) {
    state_->compute = std::move(compute);
  }

  const T& get() const {
    std::call_once(state_->once, [this] { state_->value = state_->compute(); });
    return state_->value;
  }

 private:
  struct State {
    std::once_flag once;
    std::function<T()> compute;
    T value{};  // set once under once
  };
  std::shared_ptr<State> state_;
};

// What a flag records beside its value.
struct Metadata {
  Lazy<std::string> registeringFunction;  // full name of the function that declared the flag
};

// One declared flag.
struct Flag {
  std::string Name;
  std::string Usage;
  flag::Value* Value = nullptr;  // the declaring package keeps the variable it wraps
  std::string DefValue;          // Value's String() when it was declared
  Lazy<std::string> ImportPath;  // of the package whose code declared the flag
  bool Hidden = false;
  Lazy<bool> Important;  // ImportPath is "main" or "main." and more
  flag::Metadata Metadata;
};

using ErrorHandling = int;

// A named set of flags. Fields a command-line parser and help printer would use are kept for
// them; nothing here uses them.
struct FlagSet {
  std::function<void()> Usage;
  std::string name;  // first word of the redefinition message
  bool parsed = false;
  std::map<std::string, Flag> actual;
  std::optional<std::map<std::string, Flag>> formal;  // the declared flags; made on the first
  std::vector<std::string> args;
  ErrorHandling errorHandling = 0;
  std::ostream* output = nullptr;  // where the redefinition message goes; null: standard error
  std::vector<std::string> undefineds;
  bool cflagsSet = false;
  std::function<bool(const Flag&)> printFilter;

  // output, or standard error when it is null.
  std::ostream& Output() const;
  void setErrorHandling(ErrorHandling mode);
};

// A new, empty set.
std::unique_ptr<FlagSet> NewFlagSet(std::string name, ErrorHandling errorHandling);

// The package's start-up: makes CommandLine, named after the program's first argument with
// error-handling mode 1, and declares "undefok". Idempotent; runs on the start-up thread after
// base/importpath's start-up, which it runs first.
void StartUp();

// The set that every declaration below goes to. Makes it first when StartUp has not run.
FlagSet& CommandLine();

// The declaring operations. Each returns the new variable, or stores the default into the
// caller's; the variables and values live as long as the process. Declaring a name twice ends
// the process (see the file comment).
bool* Bool(std::string_view name, bool value, std::string_view usage);
void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage);
int64_t* Int(std::string_view name, int64_t value, std::string_view usage);
std::string* String(std::string_view name, std::string_view value, std::string_view usage);
// Starts empty.
std::vector<std::string>* StringList(std::string_view name, std::string_view usage);
// value must live as long as the process.
void Var(Value& value, std::string_view name, std::string_view usage);

}  // namespace tavrel::base::flag

#endif  // TAVREL_BASE_FLAG_FLAG_H_
