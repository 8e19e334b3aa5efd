/*
 * Checks stack walks and symbolisation against line numbers that the test code records about
 * itself. Small helpers capture a position or program counters and note __LINE__ at the call, and
 * the tests compare both. The noinline and always_inline attributes fix which helpers have machine
 * frames of their own, which the expected depths and frame counts rely on. Moving a call away from
 * its __LINE__ therefore breaks the expectations.
 */
#include "platform/stack/stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavrel::platform::stack {
namespace {

using ::testing::HasSubstr;

constexpr char kThisFile[] = "platform/stack/stack_test.cc";

// What a lookup found, and the lines of the calls that led to it: lines[0] is the line of the
// CallerPosition call, lines[1] the line that called the function holding it, and so on.
struct Trace {
  std::optional<SourcePosition> found;
  std::vector<int> lines;
};

// Appending on the way out keeps lines innermost first, so an index into lines equals the depth
// passed to CallerPosition.
Trace withLine(Trace trace, int line) {
  trace.lines.push_back(line);
  return trace;
}

// Each helper makes its call in a statement of its own: a call inside a returned braced list may
// be attributed to the line of the closing brace.
[[gnu::noinline]] Trace leaf(int depth) {
  Trace trace{CallerPosition(depth), {__LINE__}};
  return trace;
}

// Has no machine frame of its own, so its level can be found just through the debug information's
// record of inlined calls.
[[gnu::always_inline]] inline Trace inlinedLeaf(int depth) {
  Trace trace{CallerPosition(depth), {__LINE__}};
  return trace;
}

[[gnu::noinline]] Trace viaLeaf(int depth) {
  Trace trace = withLine(leaf(depth), __LINE__);
  return trace;
}

[[gnu::noinline]] Trace viaInlinedLeaf(int depth) {
  Trace trace = withLine(inlinedLeaf(depth), __LINE__);
  return trace;
}

[[gnu::always_inline]] inline Trace inlinedViaLeaf(int depth) {
  Trace trace = withLine(leaf(depth), __LINE__);
  return trace;
}

// The captureless lambdas convert to this function pointer, and each lambda's body is itself the
// third, outermost call level.
struct Chain {
  const char* name;
  Trace (*call)(int depth);
};

// Three call levels each, with the inlined call at a different level.
const Chain kChains[] = {
    {"no inlining", [](int d) { return withLine(viaLeaf(d), __LINE__); }},
    {"inlined leaf", [](int d) { return withLine(viaInlinedLeaf(d), __LINE__); }},
    {"inlined middle", [](int d) { return withLine(inlinedViaLeaf(d), __LINE__); }},
};

void expectChainsResolve() {
  for (const Chain& chain : kChains) {
    // Each chain records three lines, so depths 0 to 2 are the valid indexes into trace.lines. For
    // "inlined leaf", depth 0 is the line in inlinedLeaf, depth 1 the one in viaInlinedLeaf and
    // depth 2 the one in the lambda.
    for (int depth = 0; depth < 3; ++depth) {
      SCOPED_TRACE(testing::Message() << chain.name << ", depth " << depth);
      const Trace trace = chain.call(depth);
      // A failed ASSERT returns from this function, which keeps the next lines from reading an
      // empty optional.
      ASSERT_TRUE(trace.found.has_value());
      EXPECT_EQ(trace.found->file, kThisFile);
      EXPECT_EQ(trace.found->line, trace.lines[depth]);
    }
  }
}

TEST(CallerPositionTest, CountsEveryCallLevelInlinedOnesIncluded) { expectChainsResolve(); }

TEST(CallerPositionTest, ResolvesOnManyThreadsAtOnce) {
  // The jthread destructors join when the vector goes out of scope, so the checks on the threads
  // finish before the test ends.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      for (int round = 0; round < 20; ++round) expectChainsResolve();
    });
  }
}

[[gnu::noinline]] std::optional<SourcePosition> namedProbe() { return CallerPosition(0); }

TEST(CallerPositionTest, NamesTheFunction) {
  const auto found = namedProbe();
  ASSERT_TRUE(found.has_value());
  // A substring is enough because the recorded symbol may be the mangled name, which contains the
  // plain one.
  EXPECT_THAT(found->function, HasSubstr("namedProbe"));
}

TEST(CallerPositionTest, FailsBeyondTheStackAndForNegativeDepths) {
  // The walk runs out of frames before it has passed that many, so no position is ever stored. A
  // negative depth is turned down before any walk.
  EXPECT_EQ(CallerPosition(100000), std::nullopt);
  EXPECT_EQ(CallerPosition(-1), std::nullopt);
}

// Adds one known machine frame: skip 0 starts in this function, skip 1 in the test that calls it.
[[gnu::noinline]] std::vector<uintptr_t> pcsSkipping(int skip) { return CallerPCs(skip); }

TEST(CallerPCsTest, SkipLeavesOutMachineFrames) {
  std::vector<std::vector<uintptr_t>> stacks;
  // One call site serves the three captures, so the test body's own counter is the same in each
  // and the stacks can be compared element by element.
  for (int skip : {0, 1, 2}) stacks.push_back(pcsSkipping(skip));
  ASSERT_GT(stacks[0].size(), 3u);
  for (int skip : {1, 2}) {
    SCOPED_TRACE(skip);
    EXPECT_EQ(stacks[skip], std::vector<uintptr_t>(stacks[0].begin() + skip, stacks[0].end()));
  }
  EXPECT_TRUE(pcsSkipping(-1).empty());
}

TEST(CallerPCsTest, FirstCounterLiesAtTheCallInTheCaller) {
  // Names the line just below, so the capture must stay directly after it.
  const int line = __LINE__ + 1;
  const std::vector<uintptr_t> pcs = pcsSkipping(1);
  ASSERT_FALSE(pcs.empty());
  const std::vector<Frame> frames = Symbolize(std::span(pcs).first(1));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].position.file, kThisFile);
  EXPECT_EQ(frames[0].position.line, line);
  EXPECT_FALSE(frames[0].inlined);
  EXPECT_NE(frames[0].entry, 0u);
  EXPECT_LE(frames[0].entry, frames[0].pc);
}

// Each extra level must add one machine frame. The recursive call is in tail position, so the
// count holds only while sibling calls are not optimised into jumps.
[[gnu::noinline]] size_t stackSizeAt(int extraLevels) {
  return extraLevels == 0 ? CallerPCs(0).size() : stackSizeAt(extraLevels - 1);
}

TEST(CallerPCsTest, ReturnsDeepStacksInFull) {
  EXPECT_EQ(stackSizeAt(1000), stackSizeAt(0) + 1000);
}

[[gnu::always_inline]] inline std::pair<std::vector<uintptr_t>, int> inlinedPCs() {
  // The call and __LINE__ share one line with the braces, so the recorded line is right even if
  // the call is attributed to the closing brace.
  return {CallerPCs(0), __LINE__};
}

[[gnu::noinline]] std::pair<std::vector<Frame>, std::vector<int>> symbolizeInlinedCall() {
  const auto [pcs, inlinedLine] = inlinedPCs();
  // Refers back to the inlinedPCs call on the line above, so nothing may come between the two.
  const int line = __LINE__ - 1;
  // The first counter lies in this function's machine code, since inlinedPCs is inlined here; that
  // single counter expands into two frames.
  return {Symbolize(std::span(pcs).first(1)), {inlinedLine, line}};
}

TEST(SymbolizeTest, GivesInlinedCallsAsFramesOfTheirOwn) {
  const auto [frames, lines] = symbolizeInlinedCall();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].inlined);
  EXPECT_THAT(frames[0].position.function, HasSubstr("inlinedPCs"));
  EXPECT_EQ(frames[0].position.line, lines[0]);
  EXPECT_FALSE(frames[1].inlined);
  EXPECT_THAT(frames[1].position.function, HasSubstr("symbolizeInlinedCall"));
  EXPECT_EQ(frames[1].position.line, lines[1]);
  // Both frames stem from one counter, so they share its pc, and the inlined frame takes its entry
  // from the machine function that holds it.
  for (const Frame& frame : frames) {
    EXPECT_EQ(frame.position.file, kThisFile);
    EXPECT_EQ(frame.pc, frames[1].pc);
    EXPECT_EQ(frame.entry, frames[1].entry);
  }
}

TEST(SymbolizeTest, UnknownAddressGivesABareFrame) {
  // An address that belongs to no known function still yields one frame, which keeps the pc and
  // leaves the rest at the unknown values.
  const uintptr_t pcs[] = {0x10};
  const std::vector<Frame> frames = Symbolize(pcs);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].pc, 0x10u);
  EXPECT_EQ(frames[0].entry, 0u);
  EXPECT_EQ(frames[0].position.file, "");
  EXPECT_EQ(frames[0].position.line, 0);
  EXPECT_EQ(frames[0].position.function, "");
  EXPECT_TRUE(Symbolize({}).empty());
}

}  // namespace
}  // namespace tavrel::platform::stack
