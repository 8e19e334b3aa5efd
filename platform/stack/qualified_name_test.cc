/*
 * Checks the naming functions against tables of inputs and the exact text wanted for each. The
 * three functions that map one text to another share a table-walking helper; the one that takes a
 * whole source position is checked call by call. Mangled inputs pass through the C++ run time's
 * demangler before scopes are split, so the expected names also depend on how it prints lambdas,
 * clones and operators.
 */
#include "platform/stack/qualified_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::platform::stack {
namespace {

struct Case {
  const char* input;
  const char* want;
};

// Takes a plain function pointer, so the functions under test must keep the signature from
// string_view to string. A mismatch doesn't stop the loop, and the trace adds the input to the
// failure message.
void expectEach(std::string (*name)(std::string_view), const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(name(c.input), c.want);
  }
}

// Just the exact directory "encoder" becomes "main": "encoder/frames/splitter.cc" has the
// directory "encoder/frames" and so takes the repository prefix. "top.cc" has no directory, which
// leaves the prefix without its slash.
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
                 {"", ""},
             });
}

// Leading lower-case scopes are dropped until one has an argument list or another kind of name. In
// the "_FUN" case the scope p has no argument list, so it goes as a namespace; the lambda comes
// first and its static invoker adds nothing, giving "func1". StartUp turns into "init" just as the
// first remaining scope, hence "FlagSet.StartUp" stays.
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
          {"__libc_start_call_main", "__libc_start_call_main"},
          {"", ""},
      });
}

// The demangler accepts type encodings as well as symbols, so the one-letter text "i" comes back
// as "int", while "main" is no valid encoding and is returned unchanged.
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
  // An empty file gives an empty import path, and then no dot is put before the function.
  EXPECT_EQ(QualifiedFunctionName({"", 0, "__libc_start_call_main"}), "__libc_start_call_main");
  // A missing function wins over a known file: the result is empty, not "tavrel3/log.".
  EXPECT_EQ(QualifiedFunctionName({"log/log.cc", 0, ""}), "");
}

}  // namespace
}  // namespace tavrel::platform::stack
