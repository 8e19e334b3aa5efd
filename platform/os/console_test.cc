/*
 * Drives a Console against a captured descriptor and compares the exact bytes, control sequences
 * included. One script of lines and statuses runs with the terminal flag on and off, so the two
 * expected strings show what redrawing adds. The other cases cover ending without a status, byte
 * counts and a failing descriptor.
 */
#include "platform/os/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/capture.h"

namespace tavrel::platform::os {
namespace {

// What a console on one end of a pipe wrote, after steps ran.
template <class Steps>
std::string written(bool terminal, Steps steps) {
  return testsupport::CaptureWrites([&](int fd) {
    Console console(fd, terminal);
    steps(console);
  });
}

void logAroundStatus(Console& c) {
  c.WriteLines("one\n");
  c.SetStatus("10 frames");
  c.SetStatus("20 frames");
  c.WriteLines("two\n");
  c.SetStatus("30 frames");
  // This empties the stored status, so "three" goes out with no clear before it and no redraw
  // after it.
  c.EndStatus();
  c.WriteLines("three\n");
}

TEST(Console, OnATerminalTheStatusIsRedrawnInPlaceAroundLines) {
  EXPECT_EQ(written(true, logAroundStatus),
            "one\n"
            "\r\x1b[K10 frames"
            "\r\x1b[K20 frames"
            "\r\x1b[Ktwo\n20 frames"
            "\r\x1b[K30 frames"
            "\n"
            "three\n");
}

TEST(Console, ElsewhereEachStatusIsAPlainLine) {
  EXPECT_EQ(written(false, logAroundStatus), "one\n10 frames\n20 frames\ntwo\n30 frames\nthree\n");
}

TEST(Console, EndingWithoutAStatusWritesNothing) {
  EXPECT_EQ(written(true,
                    [](Console& c) {
                      c.EndStatus();
                      c.WriteLines("x\n");
                    }),
            "x\n");
}

TEST(Console, LogLineWithPrefixCountsBothAndKeepsTheStatusBelow) {
  LineWritten got;
  EXPECT_EQ(written(true,
                    [&](Console& c) {
                      c.SetStatus("1 frame");
                      got = c.WriteLine("PREFIX: ", "line\n");
                    }),
            "\r\x1b[K1 frame\r\x1b[KPREFIX: line\n1 frame");
  // 8 bytes of prefix plus 5 of line, newline included; the clear sequence and the redrawn status
  // are not counted.
  EXPECT_EQ(got.n, 13);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(written(false, [&](Console& c) { got = c.WriteLine("", "line\n"); }), "line\n");
  EXPECT_EQ(got.n, 5);
}

TEST(Console, LogLineReportsTheLinesFailure) {
  // Opened for reading only, so that both writes fail with EBADF and neither adds to n.
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Console console(fd, false);
  LineWritten got = console.WriteLine("PREFIX: ", "line\n");
  // The Console does not own fd, so the test closes it.
  close(fd);
  EXPECT_EQ(got.n, 0);
  EXPECT_EQ(got.err.Text(), "write: Bad file descriptor");
}

}  // namespace
}  // namespace tavrel::platform::os
