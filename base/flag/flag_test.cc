/*
 * Checks what the registry records, whom it names as declarer, and how it refuses a second
 * declaration. Flags declared in a test body stay in CommandLine for the rest of the process, so
 * tests that share the process need separate names. Helpers in testdata declare on behalf of the
 * main package or of a library, since the recorded path depends on the calling function. Fatal
 * redefinitions run in the child process of EXPECT_EXIT, which leaves the parent's registry as it
 * was.
 */
#include "base/flag/flag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "base/flag/internal/declare.h"
#include "base/flag/internal/values.h"
#include "base/flag/testdata/declarers.h"

namespace tavrel::base::flag {
namespace {

using ::testing::StartsWith;

constexpr char kLibOne[] = "tavrel3/base/flag/testdata/libone";
constexpr char kLibTwo[] = "tavrel3/base/flag/testdata/libtwo";

// The program's first argument, as the kernel keeps it.
std::string programName() {
  // Arguments there are separated by zero bytes, so reading up to the first one gives the program
  // name without relying on the variable that the registry itself uses.
  std::ifstream cmdline("/proc/self/cmdline");
  std::string first;
  std::getline(cmdline, first, '\0');
  return first;
}

// The standard error that an unpermitted redefinition leaves: the message, then the panic.
std::string redefinitionError(const std::string& set, const std::string& name,
                              const std::string& first, const std::string& second) {
  const std::string message = set + " flag redefined: " + name + " first defined at: \"" + first +
                              "\" redefined at: \"" + second + "\"";
  // The message appears twice, once from install on the set's output and once from the panic. The
  // text stops after "thread " because callers match it only as a prefix.
  return message + "\npanic: " + message + "\n\nthread ";
}

// Dereferencing formal is fine once StartUp has run, as declaring undefok creates the map. An
// undeclared name makes at throw, which fails the test.
const Flag& commandLineFlag(const std::string& name) { return CommandLine().formal->at(name); }

class FlagTest : public testing::Test {
 protected:
  void SetUp() override { StartUp(); }
};

using FlagDeathTest = FlagTest;

TEST_F(FlagTest, CommandLineIsNamedAfterTheProgramWithModeOneAndDeclaresUndefok) {
  EXPECT_EQ(CommandLine().name, programName());
  EXPECT_EQ(CommandLine().errorHandling, 1);
  const Flag& undefok = commandLineFlag("undefok");
  EXPECT_EQ(undefok.Usage,
            "comma-separated list of flag names that it is OK to specify on the command line even "
            "if the program does not define a flag with that name.  IMPORTANT: flags in this list "
            "that have arguments MUST use the flag=value format");
  EXPECT_EQ(undefok.DefValue, "");
  // undefok is declared from inside StartUp, so the registry's own package is the declarer, and
  // the function is expected under the name "init".
  EXPECT_EQ(undefok.ImportPath.get(), "tavrel3/base/flag");
  EXPECT_FALSE(undefok.Important.get());
  EXPECT_EQ(undefok.Metadata.registeringFunction.get(), "tavrel3/base/flag.init");
  EXPECT_FALSE(undefok.Hidden);
}

// Uses a set apart from CommandLine, so nothing here touches the process-wide flags. Output is
// compared by address, to show that it follows the pointer and falls back to standard error only
// when that is null.
TEST_F(FlagTest, NewFlagSetHasNoFormalMapUntilTheFirstDeclaration) {
  const std::unique_ptr<FlagSet> set = NewFlagSet("own", 0);
  EXPECT_EQ(set->name, "own");
  EXPECT_EQ(set->errorHandling, 0);
  EXPECT_FALSE(set->formal.has_value());
  EXPECT_EQ(&set->Output(), &std::cerr);
  std::ostringstream out;
  set->output = &out;
  EXPECT_EQ(&set->Output(), &out);
  set->setErrorHandling(2);
  EXPECT_EQ(set->errorHandling, 2);
}

TEST_F(FlagTest, DeclaringOperationsRecordDefaultsAndKeepTheVariables) {
  constexpr char kThisTest[] =
      "tavrel3/base/flag.FlagTest_DeclaringOperationsRecordDefaultsAndKeepTheVariables_Test";
  bool* b = Bool("test_bool", true, "a bool");
  // Starts as the opposite of the default, so the later check proves that BoolVar stored into it.
  bool mine = false;
  BoolVar(&mine, "test_boolvar", true, "a caller's bool");
  int64_t* n = Int("test_int", -5, "an int");
  std::string* s = String("test_string", "text", "a string");
  std::vector<std::string>* list = StringList("test_list", "a list");
  std::string custom;
  stringValue customValue(&custom);
  Var(customValue, "test_var", "a caller's value");

  EXPECT_TRUE(*b);
  EXPECT_TRUE(mine);
  EXPECT_EQ(*n, -5);
  EXPECT_EQ(*s, "text");
  EXPECT_TRUE(list->empty());
  const struct {
    const char* name;
    const char* defValue;
    const char* usage;
  } cases[] = {
      {"test_bool", "true", "a bool"}, {"test_boolvar", "true", "a caller's bool"},
      {"test_int", "-5", "an int"},    {"test_string", "text", "a string"},
      {"test_list", "", "a list"},     {"test_var", "", "a caller's value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Flag& flag = commandLineFlag(c.name);
    EXPECT_EQ(flag.Name, c.name);
    EXPECT_EQ(flag.DefValue, c.defValue);
    EXPECT_EQ(flag.Usage, c.usage);
    // A test body is a method: its import path reads the package path and the test's type.
    EXPECT_EQ(flag.ImportPath.get(), kThisTest);
    EXPECT_EQ(flag.Metadata.registeringFunction.get(), std::string(kThisTest) + ".TestBody");
  }
  // Set returns an error that tests false on success. The change is then read through the pointer
  // that Int returned, which shows that flag and variable are one; "0x10" is taken as hexadecimal,
  // hence 16.
  EXPECT_FALSE(commandLineFlag("test_int").Value->Set("0x10"));
  EXPECT_EQ(*n, 16);
  EXPECT_FALSE(commandLineFlag("test_list").Value->Set("a,b"));
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(&customValue, commandLineFlag("test_var").Value);
}

TEST_F(FlagTest, DeclaringPackageAndFunctionFromTheCallerOfTheDeclaringOperation) {
  testdata::libOneDeclare("names_lib");
  testdata::mainDeclare("names_main");
  testdata::MainDeclarer().Declare("names_method");
  testdata::mainDeclareFromLambda("names_lambda");
  // In each row the import path is the function name without its last dotted part:
  // "main.MainDeclarer.Declare" gives "main.MainDeclarer", and "main.mainDeclareFromLambda.func1"
  // gives "main.mainDeclareFromLambda". Both still count as important because they begin with
  // "main.".
  const struct {
    const char* name;
    std::string importPath;
    std::string function;
    bool important;
  } cases[] = {
      {"names_lib", kLibOne, std::string(kLibOne) + ".libOneDeclare", false},
      {"names_main", "main", "main.mainDeclare", true},
      {"names_method", "main.MainDeclarer", "main.MainDeclarer.Declare", true},
      {"names_lambda", "main.mainDeclareFromLambda", "main.mainDeclareFromLambda.func1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Flag& flag = commandLineFlag(c.name);
    EXPECT_EQ(flag.ImportPath.get(), c.importPath);
    EXPECT_EQ(flag.Metadata.registeringFunction.get(), c.function);
    EXPECT_EQ(flag.Important.get(), c.important);
  }
}

TEST_F(FlagTest, ALambdaIsNamedAfterItsFunctionWhateverRunsIt) {
  testdata::libOneDeclareFromLambdas("names_in_lambda");
  const std::string declarer = std::string(kLibOne) + ".libOneDeclareFromLambdas";
  // The three lambdas share one import path, which ends in the enclosing function's name, and
  // differ only in the number after "func".
  const struct {
    const char* name;
    std::string function;
  } cases[] = {
      {"names_in_lambda_function", declarer + ".func1"},
      {"names_in_lambda_once", declarer + ".func2"},
      {"names_in_lambda_direct", declarer + ".func3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Flag& flag = commandLineFlag(c.name);
    EXPECT_EQ(flag.ImportPath.get(), declarer);
    EXPECT_EQ(flag.Metadata.registeringFunction.get(), c.function);
    EXPECT_FALSE(flag.Important.get());
  }
}

TEST_F(FlagTest, MainMayTakeOverVAndVersion) {
  for (const char* name : {"v", "version"}) {
    SCOPED_TRACE(name);
    // The library has to come first: the exception covers a newcomer from main, so a library
    // declaring the name after main would end the process.
    testdata::libOneDeclare(name);
    testdata::mainDeclare(name);
    const Flag& flag = commandLineFlag(name);
    EXPECT_EQ(flag.ImportPath.get(), "main");
    EXPECT_EQ(flag.DefValue, "true");
  }
}

// Gives the method the plain function signature that the table below needs. The recorded declarer
// is still the method, since that is what calls the declaring operation.
void methodOfMainDeclare(const std::string& name) { testdata::MainDeclarer().Declare(name); }

// GoogleTest runs suites whose names end in DeathTest before the others, so "v" is still
// undeclared here even though MainMayTakeOverVAndVersion declares it in this process. Each case
// also has its own child, which lets several rows reuse "v".
TEST_F(FlagDeathTest, UnpermittedRedeclarationsInCommandLine) {
  using Declare = void (*)(const std::string&);
  const struct {
    const char* what;
    Declare first;  // null: the name is the registry's own
    Declare second;
    const char* name;
    const char* firstPath;
    const char* secondPath;
  } cases[] = {
      {"two libraries", testdata::libOneDeclare, testdata::libTwoDeclare, "dup", kLibOne, kLibTwo},
      {"v from a library", testdata::libOneDeclare, testdata::libTwoDeclare, "v", kLibOne, kLibTwo},
      {"another name from main", nullptr, testdata::mainDeclare, "undefok", "tavrel3/base/flag",
       "main"},
      {"v from a method of main", testdata::mainDeclare, methodOfMainDeclare, "v", "main",
       "main.MainDeclarer"},
      {"v from a lambda of main", testdata::mainDeclare, testdata::mainDeclareFromLambda, "v",
       "main", "main.mainDeclareFromLambda"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Exit code 2 and the start of standard error are both checked. A first declaration that
    // failed would show the wrong pair of paths and so not match.
    EXPECT_EXIT(
        {
          if (c.first != nullptr) c.first(c.name);
          c.second(c.name);
        },
        testing::ExitedWithCode(2),
        StartsWith(redefinitionError(programName(), c.name, c.firstPath, c.secondPath)));
  }
}

// A declaring operation on a set of this test's own, called from the main package.
FlagSet* ownSet = nullptr;
// Takes the place of an operation such as Bool on the call stack, so the recorded declarer is
// whoever calls it. It must keep a frame of its own for that, hence noinline.
[[gnu::noinline]] void declareVOnOwnSet() {
  static bool v = false;
  declareFlag(*ownSet, *new boolValue(&v), "v", "on an own set");  // lives as long as the child
}

// "v" from "main" is the very pair that CommandLine accepts; here it is refused because permitted
// first compares the set's address with commandLine. Both paths in the message therefore read
// "main".
TEST_F(FlagDeathTest, OtherSetsNeverAcceptARedeclaration) {
  const std::unique_ptr<FlagSet> set = NewFlagSet("own", 0);
  // Passed through a global because declareVOnOwnSet takes no arguments.
  ownSet = set.get();
  EXPECT_EXIT(
      {
        testdata::mainCalls(declareVOnOwnSet);
        testdata::mainCalls(declareVOnOwnSet);
      },
      testing::ExitedWithCode(2), StartsWith(redefinitionError("own", "v", "main", "main")));
}

// With the message diverted to a string stream, standard error must go straight from the marker to
// the panic. A message line that still reached it would fall between the two and break the match,
// as would output from the first declaration, which comes before the marker.
TEST_F(FlagDeathTest, RedefinitionMessageGoesToTheSetsOutputFirst) {
  const std::unique_ptr<FlagSet> set = NewFlagSet("quiet", 0);
  ownSet = set.get();
  EXPECT_EXIT(
      {
        std::ostringstream out;
        set->output = &out;
        testdata::mainCalls(declareVOnOwnSet);
        std::cerr << "before\n";
        testdata::mainCalls(declareVOnOwnSet);
      },
      testing::ExitedWithCode(2), StartsWith("before\npanic: quiet flag redefined: v"));
}

}  // namespace
}  // namespace tavrel::base::flag
