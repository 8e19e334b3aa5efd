/*
 * Tests the check of an output path and the moment at which the output file comes to exist, on
 * real files in a temporary directory. The cases use /dev/null as the target that is not a regular
 * file. Appends, an overwrite and a read then go through one ProgramOutput, and the file's
 * contents are read back by path to compare.
 */
#include "encoder/program_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/os/file.h"
#include "tests/support/media.h"
#include "tests/support/temp_dir_test.h"

namespace tavrel::encoder {
namespace {

using testsupport::WriteFile;

class ProgramOutputTest : public testsupport::TempDirTest {};

// Records a failure and returns empty text when the file cannot be read, so the calling test goes
// on.
std::string contents(const std::string& path) {
  platform::Result<std::string> bytes = platform::os::ReadFile(path);
  EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
  return bytes.ok() ? *bytes : "";
}

// Overwriting is no cure for a directory: that row passes true and still fails. /dev/null exists
// but passes without it.
TEST_F(ProgramOutputTest, AnExistingFileIsReplacedOnlyWhenAskedTo) {
  WriteFile(Path("old.webm"), "old");
  ::mkdir(Path("dir").c_str(), 0700);
  const struct {
    std::string path;
    bool overwrite;
    std::string error;  // empty: none
  } cases[] = {
      {Path("new.webm"), false, ""},
      {Path("old.webm"), true, ""},
      {"/dev/null", false, ""},
      {Path("old.webm"), false, "\"" + Path("old.webm") + "\" exists; add -y to replace it"},
      {Path("dir"), true, "\"" + Path("dir") + "\" is a directory"},
      {Path("nodir/out.webm"), false,
       "cannot write \"" + Path("nodir/out.webm") + "\": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CheckOutputPath(c.path, c.overwrite).Text(), c.error);
  }
}

TEST_F(ProgramOutputTest, TheFileIsMadeAtTheFirstByte) {
  WriteFile(Path("old.webm"), "old content");
  ProgramOutput output(Path("old.webm"));
  EXPECT_TRUE(output.Seekable());
  // Construction alone must leave the old contents; only the Append below empties the file.
  EXPECT_EQ(contents(Path("old.webm")), "old content");
  // An Error is true on failure, so ASSERT_FALSE means success.
  ASSERT_FALSE(output.Append("new"));
  ASSERT_FALSE(output.Append(" bytes"));
  ASSERT_FALSE(output.Overwrite(0, "N"));
  // 3 bytes of "new" and 6 of " bytes"; the byte overwritten at offset 0 is not counted again.
  EXPECT_EQ(output.BytesWritten(), 9u);
  ASSERT_TRUE(output.Readable());
  std::string back(5, '\0');
  // The buffer's size sets the length: 5 bytes from offset 4, just after "New ".
  ASSERT_FALSE(output.ReadAt(4, back));
  EXPECT_EQ(back, "bytes");
  // With the file already open this does nothing; a second opening would empty it.
  EXPECT_FALSE(output.Complete());
  EXPECT_EQ(contents(Path("old.webm")), "New bytes");
}

TEST_F(ProgramOutputTest, CompleteMakesTheFileOfAnEmptyRun) {
  { ProgramOutput output(Path("empty.webm")); }
  // An output destroyed without Append or Complete leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(Path("empty.webm")));
  ProgramOutput output(Path("empty.webm"));
  ASSERT_FALSE(output.Complete());
  EXPECT_EQ(std::filesystem::file_size(Path("empty.webm")), 0u);
  // Known before anything is opened, from the kind of file that stat finds.
  EXPECT_FALSE(ProgramOutput("/dev/null").Seekable());
  EXPECT_FALSE(ProgramOutput("/dev/null").Readable());
}

}  // namespace
}  // namespace tavrel::encoder
