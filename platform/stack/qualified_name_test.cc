/*
 * Checks how source paths and symbols turn into qualified names, first piece by piece and then for
 * whole stacks. The table tests pass literal strings through one shared helper to the functions
 * that map text to text. The last two tests name whole lists of frames: one captures and
 * symbolises a real stack on another thread, so it rests on this executable's own debug
 * information, while the other builds its frames by hand to reach the fallback for unknown
 * lambdas.
 */
#include "platform/stack/qualified_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/guarded.h"

namespace tavrel::platform::stack {
namespace {

struct Case {
  const char* input;
  const char* want;
};

// Takes a plain function pointer, so it serves any function from string_view to string;
// IsRepositoryPath returns bool and needs its own loops. EXPECT_EQ lets the loop go on after a
// mismatch, and the trace tells which input failed.
void expectEach(std::string (*name)(std::string_view), const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(name(c.input), c.want);
  }
}

// Only files directly in encoder/ give "main"; encoder/frames is an ordinary package. A file at
// the root has no directory, so "top.cc" gives the bare prefix without a trailing slash.
TEST(ImportPathOfTest, DirectoryUnderTheRepositoryPrefixAndMainForTheProgram) {
  expectEach(ImportPathOf,
             {
                 {"base/flag/flag.cc", "tavrel3/base/flag"},
                 {"base/flag/internal/registry.cc", "tavrel3/base/flag/internal"},
                 {"platform/sync/chan.h", "tavrel3/platform/sync"},
                 {"encoder/driver.cc", "main"},
                 {"encoder/frames/splitter.cc", "tavrel3/encoder/frames"},
                 {"top.cc", "tavrel3"},
                 {"/usr/include/c++/12/bits/std_function.h", "/usr/include/c++/12/bits"},
                 {"../sysdeps/nptl/libc_start_call_main.h", "../sysdeps/nptl"},
                 {"./nptl/pthread_create.c", "./nptl"},
                 {"", ""},
             });
}

// A lambda's number in the mangled name lags by one: "UliE_" has none and is func1, "UlvE0_" is
// func2. StartUp becomes "init" only at namespace scope, so FlagSet::StartUp keeps its name. A
// ".cold" suffix marks a split-off part of the same function and is dropped.
TEST(FunctionPartOfTest, NamesWithoutNamespacesArgumentsAndTemplates) {
  expectEach(
      FunctionPartOf,
      {
          {"_ZN6tavrel4base4flag7declareEv", "declare"},
          {"_ZN6tavrel4base4flag7FlagSet7installEv", "FlagSet.install"},
          {"_ZNK6tavrel4base4flag12_GLOBAL__N_19boolValue3SetEi", "boolValue.Set"},
          {"_ZN6tavrel4base4flag7FlagSet7installEv.cold", "FlagSet.install"},
          {"_ZN6tavrel4base4flag7FlagSetD2Ev", "FlagSet.~FlagSet"},
          {"_ZN6tavrel4base4flag7FlagSetclEv", "FlagSet.operator()"},
          {"_ZN6tavrel4base4flag7FlagSetcvbEv", "FlagSet.operator bool"},
          {"_ZNK6tavrel4base4flag7FlagSetltERKS2_", "FlagSet.operator<"},
          {"_ZN6tavrel4base4flag2tfIiEENSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEET_",
           "tf"},
          {"_ZN6tavrel4base4flag7FlagSet5InnerINSt7__cxx1112basic_stringIcSt11char_"
           "traitsIcESaIcEEEE1mEv",
           "FlagSet.Inner.m"},
          {"_ZZN6tavrel4base4flag7declareEvENKUliE_clEi", "declare.func1"},
          {"_ZZN6tavrel4base4flag7declareEvENKUlvE0_clEv", "declare.func2"},
          {"_ZZZN6tavrel4base4flag7declareEvENKUliE_clEiENKUlvE_clEv", "declare.func1.func1"},
          {"_ZN6tavrel4base4flag1pMUlvE_4_FUNEv", "func1"},
          {"_ZN6tavrel4base4flag7StartUpEv", "init"},
          {"_ZZN6tavrel4base4flag7StartUpEvENKUlvE_clEv", "init.func1"},
          {"_ZN6tavrel4base4flag7FlagSet7StartUpEv", "FlagSet.StartUp"},
          {"_GLOBAL__sub_I_flag.cc", "init"},
          {"_Z41__static_initialization_and_destruction_0ii", "init"},
          {"_Z41__static_initialization_and_destruction_0v", "init"},
          {"__static_initialization_and_destruction_0", "init"},
          {"main", "main"},
          {"_ZZ4mainENKUlvE_clEv", "main.func1"},
          {"_ZZ4mainENKUlvE0_clEv", "main.func2"},
          {"__libc_start_call_main", "__libc_start_call_main"},
          {"", ""},
      });
}

// Mangled names of template functions encode the return type, so their demangled text starts with
// it, unlike that of ordinary functions. The first two symbols also have a lambda of main among
// their template arguments, which must not be taken for the function itself.
TEST(FunctionPartOfTest, ReturnTypesOfTemplateFunctionsAreLeftOut) {
  expectEach(
      FunctionPartOf,
      {
          {"_ZN6tavrel8platform11CallGuardedIRZ4mainEUlvE_JEEEDcOT_DpOT0_", "CallGuarded"},
          {"_ZN6tavrel8platform7GuardedIZ4mainEUlvE_EEDaT_", "Guarded"},
          {"_ZN6tavrel4base4flag2tfIiEENSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEET_",
           "tf"},
      });
}

TEST(IsRepositoryPathTest, RelativeToTheRootOnly) {
  for (const char* path : {"base/flag/flag.cc", "top.cc", "encoder/main.cc"}) {
    EXPECT_TRUE(IsRepositoryPath(path)) << path;
  }
  for (const char* path :
       {"", "/usr/include/c++/12/functional", "../csu/libc-start.c", "./nptl/pthread_create.c"}) {
    EXPECT_FALSE(IsRepositoryPath(path)) << path;
  }
}

// Bare type encodings are demangled as well as symbols, so "i" gives "int", while "main" is
// neither and comes back unchanged.
TEST(DemangledTest, SymbolsAndTypeNames) {
  expectEach(Demangled, {
                            {"_ZN6tavrel4base4flag7FlagSet7installEv",
                             "tavrel::base::flag::FlagSet::install()"},
                            {"St13runtime_error", "std::runtime_error"},
                            {"i", "int"},
                            {"main", "main"},
                            {"", ""},
                        });
}

TEST(QualifiedFunctionNameTest, ImportPathDotFunction) {
  EXPECT_EQ(
      QualifiedFunctionName({"base/flag/flag.cc", 3, "_ZN6tavrel4base4flag7FlagSet7installEv"}),
      "tavrel3/base/flag.FlagSet.install");
  EXPECT_EQ(QualifiedFunctionName({"encoder/main.cc", 9, "main"}), "main.main");
  // Without a file there is no import path, and the dot goes with it.
  EXPECT_EQ(QualifiedFunctionName({"", 0, "__libc_start_call_main"}), "__libc_start_call_main");
  EXPECT_EQ(QualifiedFunctionName({"log/log.cc", 0, ""}), "");
}

// The names of the frames from the body of a lambda that runs as a guarded thread's body.
std::vector<std::string> namesThroughTheGuard() {
  std::vector<std::string> names;
  // The lambda writes names on the new thread; join() makes that write complete and visible before
  // the return reads it.
  std::jthread(Guarded([&names] {
    // Skip 0 makes this lambda the innermost frame, which the test expects at names[0]. Another
    // lambda placed before it in this function would change its number.
    names = QualifiedFunctionNames(Symbolize(CallerPCs(0)));
  })).join();
  return names;
}

TEST(QualifiedFunctionNamesTest, ThroughTheThreadGuardEveryNameIsDemangledAndQualified) {
  const std::vector<std::string> names = namesThroughTheGuard();
  // Stops the test here when nothing was captured, since names[0] needs an element.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "tavrel3/platform/stack.namesThroughTheGuard.func1");
  EXPECT_THAT(names, testing::Contains("tavrel3/platform.CallGuarded"));
  EXPECT_THAT(names, testing::Contains("tavrel3/platform.Guarded.func1"));
  // Runs over the library and thread-start frames too. The pattern's "\\([^)]" rejects a
  // parenthesis only when something other than ")" follows, which lets "operator()" pass.
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Neither a symbol, nor a return type, template or argument list, nor an unknown lambda; an
    // operator method reads "Type.operator()".
    EXPECT_THAT(name, testing::Not(testing::ContainsRegex("_Z|decltype|[< ]|\\([^)]|func\\?")));
  }
}

// Frames of an address outside the executable, so without debug information: a lambda inlined
// into the standard library's invoke, inlined into the function that runs it.
TEST(QualifiedFunctionNamesTest, ALambdaWithoutDebugInformationIsNamedAfterTheRepositorysFrame) {
  // Laid out as Symbolize returns them: the inlined calls share pc and entry with the machine
  // function that ends the group.
  const Frame frames[] = {
      {0x11, 0x10, {"base/x/x.cc", 4, "operator()"}, true},
      {0x11, 0x10, {"/usr/include/c++/12/bits/invoke.h", 61, "__invoke_impl<void, F&>"}, true},
      {0x11, 0x10, {"base/x/x.cc", 5, "_ZN6tavrel4base1x3runEv"}, false},
  };
  // The search for the lambda's encloser passes over the invoke.h frame, whose absolute path is
  // not the repository's, and stops at run, giving "run.func?".
  EXPECT_THAT(QualifiedFunctionNames(frames),
              testing::ElementsAre("tavrel3/base/x.run.func?",
                                   "/usr/include/c++/12/bits.__invoke_impl", "tavrel3/base/x.run"));
}

}  // namespace
}  // namespace tavrel::platform::stack
