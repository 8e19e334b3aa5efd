#include "platform/stack/internal/debug_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/os/hooks.h"
#include "platform/stack/stack.h"

namespace tavrel::platform::stack::internal {
namespace {

constexpr char kScope[] = "tavrel::platform::stack::internal::(anonymous namespace)::";

// Lambdas are kept inlined or out of line where a case is about one of them, so that the case
// holds in every build type.
#define INLINED __attribute__((always_inline))
#define OUT_OF_LINE __attribute__((noinline))

// The names at the address in the caller from which namesHere was called, and the number of
// frames that Symbolize gives there.
struct Names {
  std::vector<std::string> names;
  size_t frames = 0;
};

[[gnu::noinline]] Names namesHere() {
  const std::vector<uintptr_t> pcs = CallerPCs(1);  // 1: from the caller on
  if (pcs.empty()) return {};
  return {FunctionNamesAt(pcs[0]), Symbolize(std::span(pcs.data(), 1)).size()};
}

Names directLambda() {
  auto named = []() INLINED { return namesHere(); };
  return named();
}

Names secondOfTwo() {
  auto first = [](int) OUT_OF_LINE { return Names{}; };
  auto second = []() OUT_OF_LINE { return namesHere(); };
  first(0);
  return second();
}

Names throughFunction() {
  const std::function<Names()> named = [] { return namesHere(); };
  return named();
}

Names throughCallOnce() {
  std::once_flag once;
  Names names;
  std::call_once(once, [&names] { names = namesHere(); });
  return names;
}

Names genericLambda() {
  auto named = [](auto) INLINED { return namesHere(); };
  return named(1);
}

Names lambdaInLambda() {
  auto outer = []() INLINED {
    auto inner = []() INLINED { return namesHere(); };
    return inner();
  };
  return outer();
}

Names lambdaInABlock(bool deeper) {
  auto first = [](int) OUT_OF_LINE { return Names{}; };
  first(0);
  if (deeper) {
    auto second = []() INLINED { return namesHere(); };
    return second();
  }
  return {};
}

template <class T>
Names inTemplate(T) {
  auto named = []() INLINED { return namesHere(); };
  return named();
}

struct Widget {
  [[gnu::always_inline]] Names Inlined() const { return namesHere(); }
};

Names inlinedMethod() { return Widget().Inlined(); }

TEST(FunctionNamesAtTest, NamesEachLambdaAfterItsFunctionWithItsNumber) {
  const std::string scope = kScope;
  const struct {
    const char* what;
    Names (*call)();
    std::string want;
  } cases[] = {
      {"inlined", directLambda, scope + "directLambda()::{lambda()#1}::operator()()"},
      {"second of two", secondOfTwo, scope + "secondOfTwo()::{lambda()#2}::operator()()"},
      {"through std::function", throughFunction,
       scope + "throughFunction()::{lambda()#1}::operator()()"},
      {"through std::call_once", throughCallOnce,
       scope + "throughCallOnce()::{lambda()#1}::operator()()"},
      {"generic", genericLambda, scope + "genericLambda()::{lambda()#1}::operator()<int>()"},
      {"in a lambda", lambdaInLambda,
       scope + "lambdaInLambda()::{lambda()#1}::operator()()::{lambda()#1}::operator()()"},
      {"in a block", [] { return lambdaInABlock(true); },
       scope + "lambdaInABlock()::{lambda()#2}::operator()()"},
      {"in a template", [] { return inTemplate(1); },
       scope + "inTemplate<int>()::{lambda()#1}::operator()()"},
      {"inlined method", inlinedMethod, scope + "Widget::Inlined()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Names got = c.call();
    ASSERT_FALSE(got.names.empty());
    EXPECT_EQ(got.names.front(), c.want);
    // One name for each frame that Symbolize gives at the address.
    EXPECT_EQ(got.names.size(), got.frames);
  }
}

[[gnu::noinline]] Names heldByItsFunction() {
  auto named = []() INLINED { return namesHere(); };
  return named();
}

TEST(FunctionNamesAtTest, InlinedCallsComeBeforeTheFunctionThatHoldsThem) {
  const Names got = heldByItsFunction();
  EXPECT_THAT(got.names, testing::ElementsAre(std::string(kScope) +
                                                  "heldByItsFunction()::{lambda()#1}::operator()()",
                                              std::string(kScope) + "heldByItsFunction()"));
}

TEST(FunctionNamesAtTest, NothingOutsideTheExecutable) {
  EXPECT_THAT(FunctionNamesAt(0x11), testing::IsEmpty());
  EXPECT_THAT(FunctionNamesAt(reinterpret_cast<uintptr_t>(&::getpid)), testing::IsEmpty());
}

// The names that the file hook got when it asked for them while the executable was opened.
std::vector<std::string> namesInTheHook = {"not asked"};

Error askingHook(int, std::string_view, int64_t, std::span<const std::string>) {
  namesInTheHook = namesHere().names;
  return Error();
}

TEST(FunctionNamesAtDeathTest, AFileHookThatAsksForNamesWhileTheExecutableOpensGetsNone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, which has not named yet
  EXPECT_EXIT(
      {
        if (!os::SetFileHook(askingHook)) std::exit(2);
        const Names got = directLambda();  // the first naming of the process opens the file
        std::exit(namesInTheHook.empty() && !got.names.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrel::platform::stack::internal
