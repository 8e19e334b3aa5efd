#include "base/importpath/importpath.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/importpath/testdata/naming_fixture.h"
#include "encoder/importpath_fixture.h"

namespace tavrel::base::importpath {
namespace {

using testdata::Names;

constexpr char kFixturePackage[] = "tavrel3/base/importpath/testdata";

class ImportPathTest : public testing::Test {
 protected:
  void SetUp() override { StartUp(); }
};

TEST_F(ImportPathTest, NamesOfRealFrames) {
  const std::string pkg = kFixturePackage;
  const struct {
    const char* what;
    std::function<Names()> call;
    std::string importPath;
    std::string functionName;
  } cases[] = {
      {"plain function", testdata::plainFunction, pkg, pkg + ".plainFunction"},
      {"method", [] { return testdata::Receiver().Method(); }, pkg + ".Receiver",
       pkg + ".Receiver.Method"},
      {"first lambda", testdata::firstLambda, pkg + ".firstLambda", pkg + ".firstLambda.func1"},
      {"second lambda", testdata::secondLambda, pkg + ".secondLambda", pkg + ".secondLambda.func2"},
      {"lambda in lambda", testdata::lambdaInLambda, pkg + ".lambdaInLambda.func2",
       pkg + ".lambdaInLambda.func2.func1"},
      {"inlined lambda", testdata::inlinedLambda, pkg + ".inlinedLambda",
       pkg + ".inlinedLambda.func1"},
      {"lambda through std::function", testdata::lambdaThroughFunction,
       pkg + ".lambdaThroughFunction", pkg + ".lambdaThroughFunction.func2"},
      {"lambda through std::call_once", testdata::lambdaThroughCallOnce,
       pkg + ".lambdaThroughCallOnce", pkg + ".lambdaThroughCallOnce.func1"},
      {"lambda called directly", testdata::directLambda, pkg + ".directLambda",
       pkg + ".directLambda.func2"},
      {"generic lambda", testdata::genericLambda, pkg + ".genericLambda",
       pkg + ".genericLambda.func1"},
      {"start-up routine",
       [] {
         testdata::StartUp();
         return testdata::startUpNames;
       },
       pkg, pkg + ".init"},
      {"static initialiser",
       [] {
         return Names{testdata::staticInitialiser.ImportPath(),
                      testdata::staticInitialiser.FunctionName()};
       },
       pkg, pkg + ".init"},
      {"main package function", encoder::fixture::mainFunction, "main", "main.mainFunction"},
      {"main package method", [] { return encoder::fixture::MainReceiver().Method(); },
       "main.MainReceiver", "main.MainReceiver.Method"},
      {"main package lambda", encoder::fixture::mainLambda, "main.mainLambda",
       "main.mainLambda.func1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Names names = c.call();
    EXPECT_EQ(names.importPath, c.importPath);
    EXPECT_EQ(names.functionName, c.functionName);
  }
}

TEST_F(ImportPathTest, AnInlinedCallIsAFrameOfItsOwn) {
  // Both names come from one machine frame, because inlinedNames is always inlined into
  // callsInlined; depths 1 and 2 must still tell them apart.
  const testdata::InlinedNames names = testdata::callsInlined();
  const std::string pkg = kFixturePackage;
  EXPECT_EQ(names.inlined.importPath, pkg + "/inlined");
  EXPECT_EQ(names.inlined.functionName, pkg + "/inlined.inlinedNames");
  EXPECT_EQ(names.caller.importPath, pkg);
  EXPECT_EQ(names.caller.functionName, pkg + ".callsInlined");
}

TEST_F(ImportPathTest, DepthZeroIsTheNamingFunctionItself) {
  EXPECT_EQ(ImportPath(0), "tavrel3/base/importpath");
  EXPECT_EQ(FunctionName(0), "tavrel3/base/importpath.FunctionName");
}

TEST_F(ImportPathTest, NoSuchFrame) {
  EXPECT_EQ(ImportPath(10000), "???");
  EXPECT_EQ(FunctionName(10000), "???");
}

TEST_F(ImportPathTest, CapturedCallerIsNamedLater) {
  // Depth 1 is this test body, and the capture stays tied to it although the naming happens later,
  // inside another call.
  const Caller caller = Caller::Capture(1);
  EXPECT_EQ(caller.FunctionName(),
            "tavrel3/base/importpath.ImportPathTest_CapturedCallerIsNamedLater_Test.TestBody");
  EXPECT_EQ(caller.ImportPath(),
            "tavrel3/base/importpath.ImportPathTest_CapturedCallerIsNamedLater_Test");
}

}  // namespace
}  // namespace tavrel::base::importpath
