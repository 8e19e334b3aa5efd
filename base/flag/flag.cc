#include "base/flag/flag.h"

#include <errno.h>

#include <atomic>
#include <iostream>
#include <regex>
#include <utility>

#include "base/flag/internal/declare.h"
#include "base/flag/internal/values.h"
#include "base/importpath/importpath.h"
#include "base/internal/panic.h"
#include "platform/text/format.h"

namespace tavrel::base::flag {
namespace {

constexpr ErrorHandling kCommandLineErrorHandling = 1;
constexpr char kUndefokUsage[] =
    "comma-separated list of flag names that it is OK to specify on the command line even if "
    "the program does not define a flag with that name.  IMPORTANT: flags in this list that "
    "have arguments MUST use the flag=value format";

// Made once by StartUp, read-only afterwards; they live as long as the process.
FlagSet* commandLine = nullptr;
const std::regex* importantPattern = nullptr;
std::vector<std::pair<std::string, std::string>> permittedRedefinitions;
std::vector<std::string>* undefok = nullptr;

// A variable of the registry and its value object, made together and kept for the life of the
// process: a package holds on to the variable even when CommandLine forgets its flag.
template <class V, class T>
struct Kept {
  T variable;
  V value{&variable};
};

template <class V, class T>
Kept<V, T>& keep(T initial) {
  return *new Kept<V, T>{std::move(initial)};  // lives as long as the process
}

bool permitted(const FlagSet& set, const Flag& flag) {
  if (&set != commandLine) return false;
  for (const auto& [name, importPath] : permittedRedefinitions) {
    if (name == flag.Name && importPath == flag.ImportPath.get()) return true;
  }
  return false;
}

std::string programName() {
  return program_invocation_name != nullptr ? program_invocation_name : "";
}

}  // namespace

std::ostream& FlagSet::Output() const { return output != nullptr ? *output : std::cerr; }

void FlagSet::setErrorHandling(ErrorHandling mode) { errorHandling = mode; }

std::unique_ptr<FlagSet> NewFlagSet(std::string name, ErrorHandling errorHandling) {
  auto set = std::make_unique<FlagSet>();
  set->name = std::move(name);
  set->setErrorHandling(errorHandling);
  return set;
}

void StartUp() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  importpath::StartUp();
  importantPattern = new std::regex("^main(\\..+)?$");  // lives as long as the process
  commandLine = NewFlagSet(programName(), kCommandLineErrorHandling).release();
  permittedRedefinitions = {{"v", "main"}, {"version", "main"}};
  undefok = StringList("undefok", kUndefokUsage);
}

FlagSet& CommandLine() {
  StartUp();
  return *commandLine;
}

void declareFlag(FlagSet& set, Value& value, std::string_view name, std::string_view usage) {
  const importpath::Caller caller = importpath::Caller::Capture(3);
  Flag flag;
  flag.Name = name;
  flag.Usage = usage;
  flag.Value = &value;
  flag.DefValue = value.String();
  flag.ImportPath = Lazy<std::string>([caller] { return caller.ImportPath(); });
  flag.Hidden = false;
  flag.Important =
      Lazy<bool>([caller] { return std::regex_match(caller.ImportPath(), *importantPattern); });
  flag.Metadata.registeringFunction = Lazy<std::string>([caller] { return caller.FunctionName(); });
  install(set, std::move(flag));
}

void install(FlagSet& set, Flag flag) {
  if (!set.formal) set.formal.emplace();
  const auto earlier = set.formal->find(flag.Name);
  if (earlier != set.formal->end() && !permitted(set, flag)) {
    const std::string message =
        platform::Sprintf("%s flag redefined: %s first defined at: %q redefined at: %q", set.name,
                          flag.Name, earlier->second.ImportPath.get(), flag.ImportPath.get());
    set.Output() << message << '\n' << std::flush;
    base::internal::Panic(message);
  }
  set.formal->insert_or_assign(flag.Name, std::move(flag));
}

bool* Bool(std::string_view name, bool value, std::string_view usage) {
  auto& kept = keep<boolValue>(value);
  declareFlag(CommandLine(), kept.value, name, usage);
  return &kept.variable;
}

void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage) {
  *p = value;
  declareFlag(CommandLine(), *new boolValue(p), name, usage);  // lives as long as the process
}

int64_t* Int(std::string_view name, int64_t value, std::string_view usage) {
  auto& kept = keep<intValue>(value);
  declareFlag(CommandLine(), kept.value, name, usage);
  return &kept.variable;
}

std::string* String(std::string_view name, std::string_view value, std::string_view usage) {
  auto& kept = keep<stringValue>(std::string(value));
  declareFlag(CommandLine(), kept.value, name, usage);
  return &kept.variable;
}

std::vector<std::string>* StringList(std::string_view name, std::string_view usage) {
  auto& kept = keep<stringListValue>(std::vector<std::string>());
  declareFlag(CommandLine(), kept.value, name, usage);
  return &kept.variable;
}

void Var(Value& value, std::string_view name, std::string_view usage) {
  declareFlag(CommandLine(), value, name, usage);
}

}  // namespace tavrel::base::flag
