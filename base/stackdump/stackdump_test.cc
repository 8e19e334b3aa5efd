/*
 * Checks stack capture against addresses, text and source lines recorded by small fixture
 * functions in this file. The fixtures are kept out of line, so that each owns a frame the test
 * can name; one is forced inline to obtain the opposite. Raw counters are turned into names
 * through frameAt, while stack texts are split into lines, two per frame. Further cases capture on
 * other threads and through a library without symbols, to pin down which frames String leaves out
 * and how it writes those without a position.
 */
#include "base/stackdump/stackdump.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <thread>

#include "base/stackdump/internal/stackdump.h"
#include "base/stackdump/testdata/nosymbols/nosymbols.h"
#include "platform/guarded.h"
#include "platform/stack/stack.h"
#include "platform/stack/stack_text.h"
#include "platform/text/format.h"
#include "tests/support/text_lines.h"

namespace tavrel::base::stackdump {
namespace {

using platform::stack::Frame;
using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Must equal the path the debug information records for this file, relative to the repository
// root, so it changes when the file moves.
constexpr char kThisFile[] = "base/stackdump/stackdump_test.cc";

// The machine frame that holds a return address.
Frame frameAt(uintptr_t returnAddress) {
  // A return address points behind the call and may already belong to the next line or function;
  // one byte less lies inside the call.
  const uintptr_t callSite = returnAddress - 1;
  // One address can give several frames when calls were inlined there; the last is the function
  // that owns the machine frame.
  return platform::stack::Symbolize(std::span(&callSite, 1)).back();
}

// Lower case without prefix or leading zeros, the form String writes after "0x".
std::string hex(uintptr_t value) {
  char digits[20];
  return std::string(digits, std::to_chars(digits, std::end(digits), value, 16).ptr);
}

// The position line as String writes it, without the offset that follows for calls that were not
// inlined.
std::string positionLine(int line) {
  return "\t" + std::string(kThisFile) + ":" + std::to_string(line);
}

// Kept out of line so that with skip 0 the first address lies in this function and not in the test
// body.
[[gnu::noinline]] std::vector<uintptr_t> pcsSkipping(int skip) { return CallerPC(skip); }

TEST(CallerPCTest, StartsInTheCaller) {
  const std::vector<uintptr_t> pcs = pcsSkipping(0);
  ASSERT_FALSE(pcs.empty());
  const Frame frame = frameAt(pcs[0]);
  EXPECT_THAT(frame.position.function, HasSubstr("pcsSkipping"));
  EXPECT_EQ(frame.position.file, kThisFile);
}

TEST(CallerPCTest, SkipLeavesOutFrames) {
  // All taken from one call site: a loop bound the compiler cannot see keeps it from copying the
  // call.
  volatile int count = 4;
  std::vector<std::vector<uintptr_t>> stacks;
  for (int skip = 0; skip < count; ++skip) stacks.push_back(pcsSkipping(skip));
  for (int skip = 1; skip < count; ++skip) {
    // Each further skip drops one more address from the front: stacks[2] lacks pcsSkipping and the
    // test body but agrees with stacks[0] from there outwards.
    EXPECT_THAT(stacks[skip], ElementsAreArray(std::span(stacks[0]).subspan(skip))) << skip;
  }
}

// Each level is expected to add exactly one frame, so two depths differ by the difference of their
// arguments.
[[gnu::noinline]] size_t depthAt(int extraLevels) {
  return extraLevels == 0 ? CallerPC(0).size() : depthAt(extraLevels - 1);
}

TEST(CallerPCTest, ReturnsStacksDeeperThanItsFirstRoomInFull) {
  // CallerPC starts with room for 256 addresses and doubles it while the result fills it, so this
  // depth takes it through 512 to at least 1024.
  EXPECT_EQ(depthAt(1000), depthAt(0) + 1000);
}

[[gnu::noinline]] std::string textAt(int extraLevels) {
  return extraLevels == 0 ? CallerText(0) : textAt(extraLevels - 1);
}

TEST(CallerTextTest, ReturnsTextsLongerThanItsFirstBufferInFull) {
  // The 100 extra levels add two lines each, hence the 200 below, and take the text well past the
  // 1024 bytes CallerText starts with.
  const std::vector<std::string> shallow = testsupport::Lines(textAt(0)),
                                 deep = testsupport::Lines(textAt(100));
  EXPECT_EQ(deep.size(), shallow.size() + 200);
  EXPECT_EQ(deep.back(), "");
}

// A captured stack with the source line of the capture call, which the test expects in the text.
struct ArgCapture {
  ArgStack stack;
  int line;
};

[[gnu::noinline]] ArgCapture argsFromFixture() {
  // The return statement computes this call's line as its own line minus one, so the two must stay
  // on adjacent lines.
  ArgStack stack = CallerWithArgs(0);
  return {std::move(stack), __LINE__ - 1};
}

TEST(CallerWithArgsTest, TextAndCountersStartInTheCaller) {
  const ArgCapture got = argsFromFixture();
  const std::vector<std::string> text = testsupport::Lines(got.stack.Text);
  ASSERT_GE(text.size(), 4u);
  // Holds because the test body runs on the main thread, and shows that pruning leaves the first
  // line alone.
  EXPECT_EQ(text[0], "thread 1 [running]:");
  EXPECT_THAT(text[1], HasSubstr("argsFromFixture"));
  EXPECT_THAT(text[2], StartsWith(positionLine(got.line) + " +0x"));
  ASSERT_FALSE(got.stack.PC.empty());
  // The text and the counters are captured by separate calls with separate skip counts, so the
  // starting frame is checked for both.
  EXPECT_THAT(frameAt(got.stack.PC[0]).position.function, HasSubstr("argsFromFixture"));
  EXPECT_EQ(got.stack.String(), got.stack.Text);
}

[[gnu::noinline]] std::string textFromFixture() { return CallerText(0); }

TEST(CallerTextTest, CountsFramesFromTheCaller) {
  const std::vector<std::string> text = testsupport::Lines(textFromFixture());
  ASSERT_GE(text.size(), 3u);
  EXPECT_THAT(text[1], HasSubstr("textFromFixture"));
}

// Stands for a text routine that lists itself: CallerPC(0) begins with this function's own frame.
[[gnu::noinline]] std::vector<uintptr_t> addressesWithOwnFrame() { return CallerPC(0); }

TEST(CaptureFrameSkipTest, TellsWhetherTheTextIncludesItsRoutine) {
  // Called from frameSkipFor, the fixture's list is one longer than frameSkipFor's own; without
  // the first two and the first address respectively, the rest agree, which gives 1.
  EXPECT_EQ(internal::frameSkipFor(addressesWithOwnFrame), 1);
  EXPECT_EQ(internal::frameSkipFor(platform::stack::ThreadStackTextAddresses), 0);
  // The stored value is set by StartUp, so it has to run before captureFrameSkip is compared with
  // a fresh decision.
  StartUp();
  EXPECT_EQ(internal::captureFrameSkip(),
            internal::frameSkipFor(platform::stack::ThreadStackTextAddresses));
}

TEST(PruneFramesTest, RemovesTwoLinesPerFrame) {
  const std::string text = "thread 1 [running]:\na()\n\ta.cc:1\nb()\n\tb.cc:2\n\nmore\n";
  // With n = 2 four lines go and the blank line stays. With n = 5 ten lines are asked for, but the
  // blank line stops the removal after four, so "more" survives. A negative n removes nothing, and
  // a last line without a newline counts as a whole line.
  const struct {
    int n;
    std::string text, want;
  } cases[] = {
      {0, text, text},
      {-1, text, text},
      {1, text, "thread 1 [running]:\nb()\n\tb.cc:2\n\nmore\n"},
      {2, text, "thread 1 [running]:\n\nmore\n"},
      {5, text, "thread 1 [running]:\n\nmore\n"},
      {3, "head\na()\n\ta.cc:1\n", "head\n"},
      {1, "no newline at all", "no newline at all"},
      {1, "head\na()", "head\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " of " << testing::PrintToString(c.text));
    EXPECT_EQ(internal::pruneFrames(c.n, c.text), c.want);
  }
}

[[gnu::noinline]] Stack callerFromFixture() { return Caller(0); }

TEST(CallerTest, StartsInTheCaller) {
  const Stack stack = callerFromFixture();
  ASSERT_FALSE(stack.PC.empty());
  EXPECT_THAT(frameAt(stack.PC[0]).position.function, HasSubstr("callerFromFixture"));
}

TEST(StackStringTest, SingleCounterGivesNothing) {
  const Stack stack = callerFromFixture();
  // String never shows the outermost frame, and the frame of a lone address is the outermost one.
  // An empty stack has no frame at all.
  EXPECT_EQ(Stack{{stack.PC[0]}}.String(), "");
  EXPECT_EQ(Stack{}.String(), "");
}

// The stack with two source lines: that of the capture inside the inlined function, and that of
// the call to the inlined function.
struct Inlined {
  Stack stack;
  int inlinedLine, outerLine;
};

// Forced inline, so it has no machine frame of its own; the return address of Caller lies in the
// enclosing function.
[[gnu::always_inline]] inline std::pair<Stack, int> inlinedCapture() {
  return {Caller(0), __LINE__};
}

[[gnu::noinline]] Inlined outerOfInlined() {
  // The line below derives this call's line from its own, so nothing may come between them.
  auto [stack, inlinedLine] = inlinedCapture();
  return {std::move(stack), inlinedLine, __LINE__ - 1};
}

TEST(StackStringTest, ShowsInlinedCallsAndTheirFunctionsOffset) {
  const Inlined got = outerOfInlined();
  const std::vector<std::string> text = testsupport::Lines(got.stack.String());
  // Three entries of two lines: the inlined call, the function it was inlined into, and the test
  // body.
  ASSERT_GE(text.size(), 6u);
  EXPECT_THAT(text[0], HasSubstr("inlinedCapture"));
  EXPECT_THAT(text[0], EndsWith("(...)"));
  EXPECT_EQ(text[1], positionLine(got.inlinedLine));
  EXPECT_THAT(text[2], HasSubstr("outerOfInlined"));
  EXPECT_THAT(text[2], EndsWith("()"));
  // PC[0] stands for both the inlined call and its enclosing function. Only the latter has an
  // entry address, so the offset appears once, on its line, and is measured from PC[0].
  const Frame outer = frameAt(got.stack.PC[0]);
  EXPECT_EQ(text[3], positionLine(got.outerLine) + " +0x" + hex(got.stack.PC[0] - outer.entry));
  EXPECT_THAT(text[4], EndsWith("()"));  // the test body
}

TEST(StackStringTest, LeavesOutTheRunTimeAndCodeOutsideTheRepository) {
  std::string text;
  // A fresh thread has the thread library's frames below the lambda, and these must not show up.
  // Joining before text is read makes the write visible here.
  std::jthread([&] { text = callerFromFixture().String(); }).join();
  const std::vector<std::string> got = testsupport::Lines(text);
  ASSERT_EQ(got.size(), 4u) << text;  // the fixture and the thread's lambda
  EXPECT_THAT(got[0], HasSubstr("callerFromFixture"));
  EXPECT_THAT(got[3], StartsWith("\t" + std::string(kThisFile)));
}

// The names of a stack text's or formatted Stack's entries: each entry's first line without what
// follows the name ("(...)" or "()").
std::vector<std::string> entryNames(const std::string& text, size_t firstLine) {
  std::vector<std::string> names;
  const std::vector<std::string> lines = testsupport::Lines(text);
  // An entry is a name line and a position line, hence the step of two. Callers pass 0 for
  // String's form and 1 for a stack text, whose first line names the thread.
  for (size_t i = firstLine; i < lines.size(); i += 2) {
    if (lines[i].empty()) break;  // the blank line that ends a stack text
    // A name without a parenthesis is kept whole, since find then gives npos.
    names.push_back(lines[i].substr(0, lines[i].find('(')));
  }
  return names;
}

struct GuardedTexts {
  std::string stack, text;
};

// Both forms from the body of a guarded thread.
GuardedTexts textsFromAGuardedThread() {
  GuardedTexts got;
  // The join ends the thread before got is returned, so the captured reference stays valid and
  // both strings are complete.
  std::jthread(platform::Guarded([&got] {
    got.stack = Caller(0).String();
    got.text = CallerText(0);
  })).join();
  return got;
}

TEST(StackStringTest, ThroughTheThreadGuardNamesEveryFrameOfTheRepository) {
  const GuardedTexts got = textsFromAGuardedThread();
  // The list is exact: the thread's body, the guard's call and the guard's lambda, with no library
  // frames in between.
  EXPECT_THAT(entryNames(got.stack, 0),
              ElementsAre("tavrel3/base/stackdump.textsFromAGuardedThread.func1",
                          "tavrel3/platform.CallGuarded", "tavrel3/platform.Guarded.func1"))
      << got.stack;
}

TEST(CallerTextTest, ThroughTheThreadGuardEveryNameIsDemangledAndQualified) {
  const GuardedTexts got = textsFromAGuardedThread();
  const std::vector<std::string> names = entryNames(got.text, 1);
  ASSERT_FALSE(names.empty()) << got.text;
  EXPECT_EQ(names[0], "tavrel3/base/stackdump.textsFromAGuardedThread.func1");
  // Contains, unlike the exact list expected of String, leaves room for further entries in the
  // platform's text.
  EXPECT_THAT(names, Contains("tavrel3/platform.CallGuarded"));
  EXPECT_THAT(names, Contains("tavrel3/platform.Guarded.func1"));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Rejects mangled names, template arguments, spaces, and lambdas whose number could not be
    // told.
    EXPECT_THAT(name, Not(ContainsRegex("_Z|decltype|[< ]|func\\?")));
  }
}

// The stack of the callback of stackdumpCallThrough.
void captureIn(void* out) { *static_cast<Stack*>(out) = callerFromFixture(); }

bool inLibraryWithoutSymbols(uintptr_t returnAddress) {
  // dladdr tells which loaded object holds an address even when no symbol covers it, so the file
  // name is enough to recognise the library.
  Dl_info info{};
  return dladdr(reinterpret_cast<void*>(returnAddress - 1), &info) != 0 &&
         std::string_view(info.dli_fname).ends_with("/libbase_stackdump_nosymbols.so");
}

TEST(StackStringTest, FramesOfALibraryWithoutSymbolsShowTheirAddresses) {
  Stack stack;
  stackdumpCallThrough(captureIn, &stack);
  // The fixture and captureIn come first in the stack; the first address in the library is
  // relay's, and the next is the exported entry's. In the expected text, one newline ends the
  // entry before and the second ends relay's empty name line.
  const auto first = std::find_if(stack.PC.begin(), stack.PC.end(), inLibraryWithoutSymbols);
  ASSERT_GE(std::distance(first, stack.PC.end()), 2);
  ASSERT_TRUE(inLibraryWithoutSymbols(first[0]));
  ASSERT_TRUE(inLibraryWithoutSymbols(first[1]));
  // The relay, known by nothing but its address, then the library's named entry.
  EXPECT_THAT(stack.String(), HasSubstr("\n\n\tpc=0x" + hex(first[0]) +
                                        "\nstackdumpCallThrough\n\tpc=0x" + hex(first[1]) +
                                        "\ntavrel3/base/stackdump.StackStringTest_"
                                        "FramesOfALibraryWithoutSymbolsShowTheirAddresses_Test."
                                        "TestBody()\n"));
}

extern "C" void _start();  // the program's entry, which has no debug information

TEST(StackStringTest, CodeWithoutPositionShowsItsAddress) {
  // String takes one off each address before the lookup, so an offset of 2 still lands inside
  // _start, at its second byte.
  const uintptr_t inStart = reinterpret_cast<uintptr_t>(&_start) + 2;
  // Given twice because the outermost frame is dropped; one entry remains.
  const Stack stack{{inStart, inStart}};
  EXPECT_EQ(stack.String(), "_start\n\tpc=0x" + hex(inStart) + "\n");
}

TEST(FormatTest, ValueVerbGivesTheirString) {
  const Stack stack = callerFromFixture();
  EXPECT_EQ(platform::Sprintf("%v", stack), stack.String());
  // The empty counters show that an ArgStack is formatted from its Text alone.
  const ArgStack args{"thread 1 [running]:\n\n", {}};
  EXPECT_EQ(platform::Sprintf("[%v]", args), "[thread 1 [running]:\n\n]");
}

}  // namespace
}  // namespace tavrel::base::stackdump
