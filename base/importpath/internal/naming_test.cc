/*
 * Feeds literal names to the naming rules, with no stack walk involved. Rules that map one name to
 * one text share the expectEach table runner; isInitFunction and callerName take other arguments
 * and are checked directly. Expected values are written out in full, so a change in a rule shows
 * up as a failing row with its input in the trace.
 */
#include "base/importpath/internal/naming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/importpath/importpath.h"

namespace tavrel::base::importpath::internal {
namespace {

// StartUp is needed even for plain names, because isAltCompilerName consults the demangler before
// a name is known to be plain.
class NamingTest : public testing::Test {
 protected:
  void SetUp() override { StartUp(); }
};

struct Case {
  std::string input;
  std::string want;
};

// Takes a plain function pointer, which fits altCompilerImportPath, importPathOfName and
// functionNameOfName alike. EXPECT_EQ does not stop at a failure, so one bad row leaves the later
// rows still checked.
void expectEach(std::string (*name)(std::string_view), const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(name(c.input), c.want);
  }
}

TEST_F(NamingTest, InitFunctionEndingsAndLookAlikes) {
  const struct {
    std::string name;
    bool want;
  } cases[] = {
      {"tavrel3/x.init", true},
      {"tavrel3/x.init.0", true},
      {"tavrel3/x.init.12", true},
      {"tavrel3/x.init.", true},
      {"tavrel3/x.init\u00b7", true},
      {"tavrel3/x.init\u00b73", true},
      {"tavrel3/x.init.\u0663\u0661", true},
      {"tavrel3/x.init.ializers", true},
      {"tavrel3/x.initialize", false},
      {"tavrel3/x.init.func1", false},
      {"tavrel3/x.init.1a", false},
      {"tavrel3/x.init-1", false},
      {"tavrel3/x.init\xc2", false},
      {"tavrel3/x.init.\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // rfind supplies the index that isInitFunction requires; it is valid because every row
    // contains ".init".
    EXPECT_EQ(isInitFunction(c.name, c.name.rfind(".init")), c.want);
  }
}

// The first three names spell the slash in three mangled ways: "_1", "..z2f" and a bare "_".
TEST_F(NamingTest, AltCompilerNames) {
  EXPECT_TRUE(isAltCompilerName("tavrel3_1base_1flag.F"));
  EXPECT_TRUE(isAltCompilerName("tavrel3..z2fbase.F"));
  EXPECT_TRUE(isAltCompilerName("tavrel3_base.F"));
  EXPECT_TRUE(isAltCompilerName("pkg..import"));
  EXPECT_TRUE(isAltCompilerName(kMainInitialiserSymbol));
  EXPECT_FALSE(isAltCompilerName("tavrel3/base/flag.F"));
  EXPECT_FALSE(isAltCompilerName("main.main"));

  // The row with "_0" has a dot within the demangled path, so its result ends at "tavrel3/my"; the
  // row without a dot keeps its whole path.
  expectEach(altCompilerImportPath, {
                                        {std::string(kMainInitialiserSymbol), "main"},
                                        {"tavrel3_1base_1flag.declare", "tavrel3/base/flag"},
                                        {"tavrel3..z2fbase..z2fflag.declare", "tavrel3/base/flag"},
                                        {"tavrel3_base_flag.declare", "tavrel3/base/flag"},
                                        {"tavrel3_1my_0pkg_1x.F", "tavrel3/my"},
                                        {"tavrel3_1nodot", "tavrel3/nodot"},
                                    });
}

TEST_F(NamingTest, ImportPathOfNames) {
  expectEach(importPathOfName,
             {
                 {"tavrel3/base/flag.declare", "tavrel3/base/flag"},
                 {"tavrel3/base/flag.FlagSet.install", "tavrel3/base/flag.FlagSet"},
                 {"tavrel3/base/flag.declare.func1", "tavrel3/base/flag.declare"},
                 {"tavrel3/base/flag.init", "tavrel3/base/flag"},
                 {"tavrel3/base/flag.init.3", "tavrel3/base/flag"},
                 {"tavrel3/base/flag.init\u00b73", "tavrel3/base/flag"},
                 {"tavrel3/base/flag.init.ializers", "tavrel3/base/flag"},
                 {"tavrel3/base/flag.initFlags", "tavrel3/base/flag"},
                 {"tavrel3/base/flag.init.func1", "tavrel3/base/flag.init"},
                 {"main.main", "main"},
                 {"main.Receiver.Method", "main.Receiver"},
                 {"nodots", "???"},
                 {"???", "???"},
                 {"tavrel3_1base_1flag.declare", "tavrel3/base/flag"},
                 {std::string(kMainInitialiserSymbol), "main"},
             });
}

// Dots are taken in pairs from the left: three make one pair and a single dot, four make two
// pairs, so both "a...b" and "a....b" end as "a..b".
TEST_F(NamingTest, FunctionNameOfNames) {
  expectEach(functionNameOfName, {
                                     {"tavrel3/base/flag.declare", "tavrel3/base/flag.declare"},
                                     {std::string(kMainInitialiserSymbol), "main"},
                                     {"tavrel3_1base_1flag.declare", "tavrel3/base/flag.declare"},
                                     {"tavrel3..z2fbase.x..y", "tavrel3/base.x.y"},
                                     {"pkg..import", "pkg.import"},
                                     {"a...b", "a..b"},
                                     {"a....b", "a..b"},
                                     {"???", "???"},
                                 });
}

TEST_F(NamingTest, CallerNameFallsBackToALaterAltCompilerFrameOnlyWithoutSlash) {
  // The search passes over "libc.x", which is not in the alternative form, and takes the third
  // frame.
  const std::vector<std::string> noSlash = {"main.thunk", "libc.x", "tavrel3_1pkg.F"};
  EXPECT_EQ(callerName(noSlash), "tavrel3_1pkg.F");
  const std::vector<std::string> noAlt = {"main.thunk", "libc.x"};
  EXPECT_EQ(callerName(noAlt), "main.thunk");
  // The slash in the first name settles the choice, so the mangled frame after it is never looked
  // at.
  const std::vector<std::string> slash = {"tavrel3/a.F", "tavrel3_1pkg.F"};
  EXPECT_EQ(callerName(slash), "tavrel3/a.F");
  EXPECT_EQ(callerName({}), "???");
  const std::vector<std::string> unknown = {"", "libc.x"};
  EXPECT_EQ(callerName(unknown), "???");
}

}  // namespace
}  // namespace tavrel::base::importpath::internal
