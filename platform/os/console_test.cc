#include "platform/os/console.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavrel::platform::os
