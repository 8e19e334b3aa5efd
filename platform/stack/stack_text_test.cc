/*
 * Checks the text form of a stack: its header, the two lines per frame, the frame it starts at and
 * the cut at a full buffer. Fixtures that are kept out of line call the functions under test, so
 * the innermost frame has a known name, and line numbers taken with __LINE__ give the expected
 * positions.
 */
#include "platform/stack/stack_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/os/thread_number.h"
#include "platform/stack/stack.h"
#include "tests/support/text_lines.h"

namespace tavrel::platform::stack {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Text {
  std::string text;
  int line;
};

[[gnu::noinline]] Text textFromFixture() {
  std::vector<char> buffer(1 << 20);
  const size_t n = ThreadStackText(buffer);
  // The call sits one line up, so __LINE__ - 1 is the line its frame must report.
  const int line = __LINE__ - 1;
  return {std::string(buffer.data(), n), line};
}

TEST(ThreadStackTextTest, StartsAtTheCallerWithTwoLinesPerFrame) {
  const Text got = textFromFixture();
  const int callLine = __LINE__ - 1;
  const std::vector<std::string> text = testsupport::Lines(got.text);
  // Indexes up to 4 are read below: the header, then name and position for the fixture and for
  // this test body.
  ASSERT_GE(text.size(), 6u);
  EXPECT_EQ(text[0], "thread 1 [running]:");
  EXPECT_THAT(text[1], HasSubstr("textFromFixture"));
  EXPECT_THAT(text[1], testing::EndsWith("(...)"));
  EXPECT_THAT(
      text[2],
      StartsWith("\tplatform/stack/stack_text_test.cc:" + std::to_string(got.line) + " +0x"));
  EXPECT_THAT(
      text[4],
      StartsWith("\tplatform/stack/stack_text_test.cc:" + std::to_string(callLine) + " +0x"));
  // After the header at 0, names fall on odd indexes and positions on even ones; the closing blank
  // line lands on an odd index too.
  for (size_t i = 2; i < text.size(); i += 2) {
    SCOPED_TRACE(i);
    EXPECT_THAT(text[i], StartsWith("\t"));
  }
  EXPECT_THAT(got.text, testing::EndsWith("\n\n"));
}

TEST(ThreadStackTextTest, NamesTheThreadByItsNumber) {
  std::string first;
  int number = 0;
  // Joining the temporary thread makes both captured values ready to read.
  std::jthread([&] {
    first = testsupport::Lines(textFromFixture().text)[0];
    number = os::ThreadNumber();
  }).join();
  EXPECT_EQ(first, "thread " + std::to_string(number) + " [running]:");
}

TEST(ThreadStackTextTest, CutsAtTheBufferEnd) {
  // The two calls come from different places, but ten bytes end within the header ("thread 1 ["
  // for thread 1), where the texts agree.
  const std::string whole = textFromFixture().text;
  char buffer[10];
  ASSERT_EQ(ThreadStackText(buffer), sizeof buffer);
  EXPECT_EQ(std::string(buffer, sizeof buffer), whole.substr(0, sizeof buffer));
}

[[gnu::noinline]] std::vector<uintptr_t> addressesFromFixture() {
  return ThreadStackTextAddresses();
}

TEST(ThreadStackTextAddressesTest, StartAtTheCaller) {
  const std::vector<uintptr_t> addresses = addressesFromFixture();
  ASSERT_FALSE(addresses.empty());
  // Symbolize takes call sites, hence the step back by one. The last frame is the function that
  // holds any calls inlined there.
  const uintptr_t callSite = addresses[0] - 1;
  const std::vector<Frame> frames = Symbolize(std::span(&callSite, 1));
  EXPECT_THAT(frames.back().position.function, HasSubstr("addressesFromFixture"));
}

TEST(AppendFrameLinesTest, UnknownAddressGivesItsValue) {
  std::string out;
  // Looked up as 0x10 and printed as 0x11 again, with an empty name before "(...)".
  const uintptr_t addresses[] = {0x11};
  AppendFrameLines(addresses, out);
  EXPECT_EQ(out, "(...)\n\tpc=0x11\n");
}

}  // namespace
}  // namespace tavrel::platform::stack
