/*
 * Checks the path from names to bytes: the natural order of names, the list of inputs that names
 * resolve to, and the single descriptor that yields those inputs. The stream tests cover standard
 * input alone, one file opened directly, and several inputs joined by a copier thread through a
 * pipe. They use inputs larger than the pipe and a standard input that stays open, so the copier
 * has to wait, and they check that errors and destruction end it.
 */
#include "encoder/inputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/media.h"
#include "tests/support/temp_dir_test.h"

namespace tavrel::encoder {
namespace {

using ::testing::ElementsAre;
using testsupport::WriteFile;

TEST(NaturalLessTest, NumbersCompareAsNumbers) {
  // Each in order, and sorting any shuffle gives it back.
  const std::vector<std::string> ordered = {
      "",        "a",    "f1.png", "f01.png", "f2.png", "f9.png", "f10.png", "f10a", "f10b",
      "f11.png", "f100", "g",      "g0",      "g00",    "shot 2", "shot 10", "z9",   "z10"};
  // Neighbours must compare one way only, and no name comes before itself, as sorting requires.
  // "f2.png" precedes "f10.png" because 2 has fewer digits than 10; "g0" and "g00" are equal as
  // numbers, so the count of zeros decides.
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    SCOPED_TRACE(ordered[i] + " < " + ordered[i + 1]);
    EXPECT_TRUE(NaturalLess(ordered[i], ordered[i + 1]));
    EXPECT_FALSE(NaturalLess(ordered[i + 1], ordered[i]));
    EXPECT_FALSE(NaturalLess(ordered[i], ordered[i]));
  }
  std::vector<std::string> shuffled(ordered.rbegin(), ordered.rend());
  std::ranges::sort(shuffled, NaturalLess);
  EXPECT_EQ(shuffled, ordered);
}

class InputsTest : public testsupport::TempDirTest {};

TEST_F(InputsTest, ADirectoryStandsForItsPNGFilesInNaturalOrder) {
  ::mkdir(Path("frames").c_str(), 0700);
  ::mkdir(Path("frames/sub.png").c_str(), 0700);  // a directory, not an image
  // "f1.PNG" is kept because the ending is compared without case, while "f3.png.bak" ends in
  // ".bak" and is dropped. "sub.png" passes the test on names and is dropped only once stat shows
  // a directory.
  for (const char* name : {"f10.png", "f2.png", "f1.PNG", "notes.txt", "f3.png.bak"}) {
    WriteFile(Path("frames/") + name, name);
  }
  WriteFile(Path("one.png"), "one");
  // The directory is named twice, with and without a final slash: both must give the same paths,
  // and repeated inputs are kept.
  platform::Result<std::vector<std::string>> inputs =
      ResolveInputs({Path("one.png"), Path("frames"), "-", Path("frames/")});
  ASSERT_TRUE(inputs.ok()) << inputs.error().Text();
  EXPECT_THAT(*inputs, ElementsAre(Path("one.png"), Path("frames/f1.PNG"), Path("frames/f2.png"),
                                   Path("frames/f10.png"), "-", Path("frames/f1.PNG"),
                                   Path("frames/f2.png"), Path("frames/f10.png")));
}

TEST_F(InputsTest, AnInputThatCannotBeReadIsNamed) {
  ::mkdir(Path("empty").c_str(), 0700);
  ::mkdir(Path("texts").c_str(), 0700);
  WriteFile(Path("texts/a.txt"), "a");
  WriteFile(Path("one.png"), "one");
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {Path("missing.png"),
       "cannot read \"" + Path("missing.png") + "\": No such file or directory"},
      {Path("empty"), "\"" + Path("empty") + "\": no .png file in this directory"},
      {Path("texts"), "\"" + Path("texts") + "\": no .png file in this directory"},
      {Path("one.png/x"), "cannot read \"" + Path("one.png/x") + "\": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // A readable input comes first, so one bad name must fail the whole list rather than shorten
    // it.
    platform::Result<std::vector<std::string>> inputs = ResolveInputs({Path("one.png"), c.input});
    ASSERT_FALSE(inputs.ok());
    EXPECT_EQ(inputs.error().Text(), c.error);
  }
}

// Everything that fd yields until its end.
std::string readAll(int fd) {
  std::string bytes;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  return bytes;
}

TEST_F(InputsTest, TheStreamYieldsTheInputsOneAfterAnother) {
  const std::string big(200000, 'b');  // more than a pipe holds
  WriteFile(Path("a"), "first,");
  WriteFile(Path("b"), big);
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  // Closing the write end gives standard input an end; without it the copier would wait there and
  // never reach the next file.
  std::jthread writer([&] {
    EXPECT_EQ(::write(in[1], "standard input,", 15), 15);
    ::close(in[1]);
  });
  // The one-file case leaves the pipe untouched, so its 15 bytes are still there for the second
  // case.
  const struct {
    std::string name;
    std::vector<std::string> inputs;
    std::string want;
  } cases[] = {
      {"one file", {Path("a")}, "first,"},
      {"files and standard input",
       {Path("a"), "-", Path("b"), Path("a")},
       "first,standard input," + big + "first,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Result<InputStream> stream = InputStream::Open(c.inputs, in[0]);
    ASSERT_TRUE(stream.ok()) << stream.error().Text();
    // Reading and copying must run side by side here, as the copier can finish the big file only
    // while the pipe is being drained.
    EXPECT_EQ(readAll(stream->fd()), c.want);
    EXPECT_FALSE(stream->Err());
  }
  platform::Result<InputStream> alone = InputStream::Open({}, in[0]);
  ASSERT_TRUE(alone.ok());
  // Standard input alone is passed through as it is, and the stream does not close it, so the test
  // still has to.
  EXPECT_EQ(alone->fd(), in[0]);
  ::close(in[0]);
}

TEST_F(InputsTest, AnInputThatFailsEndsTheStreamAndIsNamed) {
  WriteFile(Path("a"), "first,");
  ::mkdir(Path("dir").c_str(), 0700);  // opens, but does not read
  platform::Result<InputStream> stream =
      InputStream::Open({Path("a"), Path("dir"), Path("a")}, STDIN_FILENO);
  ASSERT_TRUE(stream.ok());
  // The second "first," must be absent, since copying stops at the first input that fails. The
  // copier stores the error before it closes the pipe, so Err() can be relied on after the end is
  // read.
  EXPECT_EQ(readAll(stream->fd()), "first,");
  EXPECT_EQ(stream->Err().Text(), "read " + Path("dir") + ": Is a directory");
}

TEST_F(InputsTest, AStreamLeftUnreadEndsWhenDestroyed) {
  WriteFile(Path("big"), std::string(1 << 20, 'x'));
  int in[2];
  ASSERT_EQ(::pipe(in), 0);  // standard input that never ends
  {
    platform::Result<InputStream> stream = InputStream::Open({Path("big"), "-"}, in[0]);
    ASSERT_TRUE(stream.ok());
    char byte;
    // A byte read shows that the copier is running; the rest of the 1048576 bytes cannot fit in
    // the pipe.
    EXPECT_EQ(::read(stream->fd(), &byte, 1), 1);
  }  // the copier waits for room in the pipe; destroying the stream ends it
  {
    platform::Result<InputStream> waiting = InputStream::Open({"-", Path("big")}, in[0]);
    // Nothing is ever written to in, so only the stream's own stop can wake the copier; otherwise
    // the join in the destructor would hang.
    ASSERT_TRUE(waiting.ok());
  }  // destroyed while the copier waits for standard input
  ::close(in[0]);
  ::close(in[1]);
}

}  // namespace
}  // namespace tavrel::encoder
