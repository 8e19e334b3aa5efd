/*
 * Turns a declaration into an entry of a flag set. A declaring operation makes or receives a value
 * object and passes it to declareFlag, which records the caller and the default text and hands the
 * finished Flag to install, the one place that writes a set's map. StartUp has to run before a
 * declaration consults the shared pointers and the permitted list; CommandLine runs it on demand.
 * Import paths and function names travel as closures, and install evaluates them only when a name
 * is already taken.
 */
#include "base/flag/flag.h"

#include <errno.h>

#include <atomic>
#include <iostream>
#include <memory>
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
// The names that a command line may give without their flags being declared; kept for a parser,
// which this system does not have.
std::vector<std::string>* undefok = nullptr;

// A variable of the registry and its value object, made together.
template <class V, class T>
struct Kept {
  explicit Kept(T initial) : variable(std::move(initial)) {}
  T variable;
  // Points at the member above, so a Kept must stay where it was built: a copy or a moved object
  // would still write to the old variable. keep builds it in place and hands out a reference.
  V value{&variable};
};

// A new object that lives as long as the process: a package holds on to its variable even after
// CommandLine forgets a replaced flag. Start-up thread only, as every declaration.
template <class O, class... Args>
O& keep(Args&&... args) {
  // Growing the vector moves only the shared pointers, never the objects, so references handed out
  // earlier stay valid.
  static auto* const everything = new std::vector<std::shared_ptr<void>>();  // never freed
  auto object = std::make_shared<O>(std::forward<Args>(args)...);
  everything->push_back(object);
  return *object;
}

// Looks only at the newcomer, not at who declared the name first. The path must match exactly: "v"
// from "main" passes, "v" from "main.MainDeclarer" does not.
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
  // Raised before the work, because StringList below calls CommandLine and so StartUp again; the
  // nested call returns here. For the same reason commandLine must be set before undefok is
  // declared.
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
  // Names the caller of declareFlag's own caller: when main.mainDeclare calls Bool, the path is
  // "main". The operations therefore call declareFlag directly; a helper in between would shift
  // the result by one frame.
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
  // Copied out because the flag itself is moved in the next statement. For a permitted
  // redefinition the assignment overwrites the existing map entry, so a reference to that entry
  // now shows the new flag.
  std::string name = flag.Name;
  set.formal->insert_or_assign(std::move(name), std::move(flag));
}

bool* Bool(std::string_view name, bool value, std::string_view usage) {
  auto& kept = keep<Kept<boolValue, bool>>(value);
  declareFlag(CommandLine(), kept.value, name, usage);
  return &kept.variable;
}

void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage) {
  // Must precede declareFlag, which reads DefValue through the value object and would otherwise
  // record what the caller's variable held before.
  std::atomic_ref<bool>(*p).store(value, std::memory_order_relaxed);  // as boolValue writes it
  declareFlag(CommandLine(), keep<boolValue>(p), name, usage);
}

int64_t* Int(std::string_view name, int64_t value, std::string_view usage) {
  auto& kept = keep<Kept<intValue, int64_t>>(value);
  declareFlag(CommandLine(), kept.value, name, usage);
  return &kept.variable;
}

std::string* String(std::string_view name, std::string_view value, std::string_view usage) {
  auto& kept = keep<Kept<stringValue, std::string>>(std::string(value));
  declareFlag(CommandLine(), kept.value, name, usage);
  return &kept.variable;
}

std::vector<std::string>* StringList(std::string_view name, std::string_view usage) {
  auto& kept = keep<Kept<stringListValue, std::vector<std::string>>>(std::vector<std::string>());
  declareFlag(CommandLine(), kept.value, name, usage);
  return &kept.variable;
}

void Var(Value& value, std::string_view name, std::string_view usage) {
  declareFlag(CommandLine(), value, name, usage);
}

}  // namespace tavrel::base::flag
