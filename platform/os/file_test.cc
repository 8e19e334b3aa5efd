/*
 * Runs the file functions on real entries in a temporary directory and compares contents, modes
 * and exact error texts. An Error converts to true when it holds a failure, so EXPECT_FALSE around
 * a call means that the call succeeded. Error texts follow the pattern "operation path: reason",
 * and the tests pin down which operation and which path is named. Where a RecordingFileHook is in
 * scope, its checks() show what the code asked before acting; one built with an error refuses, and
 * the tests then look for that error inside the returned one.
 */
#include "platform/os/file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "platform/os/hooks.h"
#include "tests/support/recording_hook.h"
#include "tests/support/scoped_env.h"

namespace tavrel::platform::os {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testsupport::FileCheck;
using testsupport::RecordingFileHook;

// Each test works in a fresh directory of its own.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<TempDir> dir = TempDir::Make(DefaultTempDir(), "file_test.");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    // A failed ASSERT above returns before this line, and GoogleTest then skips the test body, so
    // tests and helpers may dereference dir_ without checking it.
    dir_.emplace(std::move(*dir));
  }

  std::string Path(const std::string& name) const { return dir_->path() + "/" + name; }

  void Write(const std::string& name, const std::string& content) const {
    // The temporary stream is flushed and closed at the end of the statement, so the content can
    // be read by the next call. An existing file is truncated first.
    std::ofstream(Path(name), std::ios::binary) << content;
  }

  // A failed ASSERT in a helper returns from the helper alone; the calling test goes on.
  void Mkdir(const std::string& name) const { ASSERT_EQ(mkdir(Path(name).c_str(), 0755), 0); }

  // The target is stored as given, while name is placed under the test directory. A target that
  // does not exist is accepted, which is how the dangling links below are made.
  void Symlink(const std::string& target, const std::string& name) const {
    ASSERT_EQ(symlink(target.c_str(), Path(name).c_str()), 0);
  }

  // Empty until SetUp fills it. Its destruction with the fixture removes the directory and what
  // the test left in it.
  std::optional<TempDir> dir_;
};

using ReadFileTest = FileTest;

TEST_F(ReadFileTest, ReturnsTheWholeContent) {
  // The explicit length 11 keeps the bytes after the embedded zero; without it the string would
  // end at "nul". The last case is long enough to need several reads through a buffer of moderate
  // size.
  const std::string cases[] = {"", "one line\n", std::string("nul\0bytes\r\n", 11),
                               std::string(300000, 'x')};
  for (const std::string& content : cases) {
    SCOPED_TRACE(content.size());
    Write("f", content);
    Result<std::string> got = ReadFile(Path("f"));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, content);
  }
}

TEST_F(ReadFileTest, FailureNamesTheOperationAndPath) {
  Mkdir("dir");
  // Opening a directory for reading succeeds on Linux and the failure comes from the first read,
  // so the two cases differ in the operation they name.
  const struct {
    std::string path, want;
  } cases[] = {
      {Path("missing"), "open " + Path("missing") + ": No such file or directory"},
      {Path("dir"), "read " + Path("dir") + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ReadFile(c.path).error().Text(), c.want);
  }
}

TEST_F(ReadFileTest, ConsultsTheFileHook) {
  Write("f", "content");
  {
    RecordingFileHook hook;
    EXPECT_TRUE(ReadFile(Path("f")).ok());
    // One check covers the whole call: the later reads are not asked about separately.
    EXPECT_THAT(hook.checks(), ElementsAre(FileCheck{kAccessRead, Path("f"), kOpOpen, {}}));
  }
  const Error denied = Error::New("denied");
  RecordingFileHook hook(denied);
  Error err = ReadFile(Path("f")).error();
  EXPECT_EQ(err.Text(), "open " + Path("f") + ": denied");
  // The added "open <path>" text must not hide the hook's own error from callers that test for it
  // with Is.
  EXPECT_TRUE(err.Is(denied));
}

using OpenFileTest = FileTest;

TEST_F(OpenFileTest, PassesTheAccessOfItsFlagsToTheHook) {
  Write("f", "old\n");
  // The access mode is a small number and not a set of bits: on Linux O_RDONLY is 0, O_WRONLY 1
  // and O_RDWR 2, which have to become 1, 2 and 3. O_APPEND in the second case must not change the
  // result.
  const struct {
    int flags, access;
  } cases[] = {
      {O_RDONLY, kAccessRead}, {O_WRONLY | O_APPEND, kAccessWrite}, {O_RDWR, kAccessReadWrite}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.access);
    RecordingFileHook hook;
    Result<File> f = OpenFile(Path("f"), c.flags);
    ASSERT_TRUE(f.ok()) << f.error().Text();
    EXPECT_EQ(f->path(), Path("f"));
    EXPECT_THAT(hook.checks(), ElementsAre(FileCheck{c.access, Path("f"), kOpOpen, {}}));
  }
}

TEST_F(OpenFileTest, AppendsCreatesWithModeAndCloses) {
  // The process umask would clear bits of the requested mode; with 077, for example, 0640 would
  // become 0600. Zero makes the final mode check independent of the environment.
  const mode_t old_umask = umask(0);
  Result<File> f = OpenFile(Path("new"), O_WRONLY | O_CREAT | O_APPEND, 0640);
  // Restored before the first ASSERT, which could otherwise return and leave the changed mask to
  // later tests.
  umask(old_umask);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_FALSE(f->Write("one\n"));
  EXPECT_FALSE(f->Close());
  EXPECT_EQ(f->fd(), -1);
  // Closing again is a successful no-op, because the first Close has already set the descriptor to
  // -1.
  EXPECT_FALSE(f->Close());
  f = OpenFile(Path("new"), O_WRONLY | O_APPEND);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  // O_APPEND puts this after the "one\n" of the first handle; without it the write would start at
  // offset 0 and overwrite that line.
  EXPECT_FALSE(f->Write(std::string(100000, 'x')));
  EXPECT_FALSE(f->Close());
  EXPECT_EQ(*ReadFile(Path("new")), "one\n" + std::string(100000, 'x'));
  f = OpenFile(Path("new"), O_RDONLY);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  // Saved first because Release resets fd() to -1 and leaves the caller to close the descriptor.
  const int fd = f->fd();
  EXPECT_EQ(f->Release(), fd);
  EXPECT_EQ(f->fd(), -1);
  EXPECT_EQ(close(fd), 0);  // still open after the release
  struct stat st;
  ASSERT_EQ(stat(Path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(OpenFileTest, FailureNamesTheOperationAndPath) {
  EXPECT_EQ(OpenFile(Path("missing"), O_RDONLY).error().Text(),
            "open " + Path("missing") + ": No such file or directory");
  // O_CREAT makes the file even with read-only access, so the open succeeds and the failure is
  // left to Write.
  Result<File> f = OpenFile(Path("f"), O_RDONLY | O_CREAT, 0600);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->Write("x").Text(), "write " + Path("f") + ": Bad file descriptor");

  const Error denied = Error::New("denied");
  RecordingFileHook hook(denied);
  Error err = OpenFile(Path("refused"), O_WRONLY | O_CREAT, 0600).error();
  EXPECT_EQ(err.Text(), "open " + Path("refused") + ": denied");
  EXPECT_TRUE(err.Is(denied));
  // O_CREAT would have made the file, so its absence shows that the hook is asked before the file
  // system is touched.
  EXPECT_FALSE(Exists(Path("refused")));
}

TEST_F(FileTest, MkdirAllMakesMissingParentsWithTheMode) {
  // With no umask, a parent created with a default such as 0777 would keep those bits and fail the
  // comparison with 0700 below.
  const mode_t old_umask = umask(0);
  Error err = MkdirAll(Path("a/b/c"), 0700);
  umask(old_umask);
  EXPECT_FALSE(err) << err.Text();
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(dir);
    struct stat st;
    ASSERT_EQ(lstat(Path(dir).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // A directory that already exists counts as success, also when the path ends in a slash.
  EXPECT_FALSE(MkdirAll(Path("a/b/c"), 0700));
  EXPECT_FALSE(MkdirAll(Path("a/b/"), 0700));
  // An existing entry is accepted only when it is a directory, so a regular file in its place is
  // an error.
  Write("file", "x");
  EXPECT_EQ(MkdirAll(Path("file"), 0700).Text(), "mkdir " + Path("file") + ": Not a directory");
  // The error names the part in the way.
  EXPECT_EQ(MkdirAll(Path("file/sub"), 0700).Text(), "mkdir " + Path("file") + ": Not a directory");
}

using SymlinkTest = FileTest;

TEST_F(SymlinkTest, MakesTheLinkAfterAskingTheHook) {
  Write("target", "content");
  RecordingFileHook hook;
  // The os:: qualifier is needed: inside the fixture, plain Symlink finds the helper member, which
  // hides the function under test.
  EXPECT_FALSE(os::Symlink("target", Path("link")));
  EXPECT_THAT(hook.checks(),
              ElementsAre(FileCheck{kAccessWrite, Path("link"), kOpLink, {"target"}}));
  // The relative target is resolved from the link's own directory, not from the working directory,
  // so this reads the file written above.
  EXPECT_EQ(*ReadFile(Path("link")), "content");
  EXPECT_EQ(os::Symlink("target", Path("link")).Text(),
            "symlink target " + Path("link") + ": File exists");
}

TEST_F(SymlinkTest, RefusalNamesBothPaths) {
  const Error denied = Error::New("denied");
  RecordingFileHook hook(denied);
  Error err = os::Symlink("target", Path("link"));
  EXPECT_EQ(err.Text(), "symlink target " + Path("link") + ": denied");
  EXPECT_TRUE(err.Is(denied));
  // lstat examines the link itself. The target does not exist here, so stat would fail even if the
  // link had been made.
  struct stat st;
  EXPECT_NE(lstat(Path("link").c_str(), &st), 0);
}

using RemoveAllTest = FileTest;

TEST_F(RemoveAllTest, RemovesTreeWithoutFollowingLinks) {
  Mkdir("outside");
  Write("outside/keep", "x");
  Mkdir("tree");
  Mkdir("tree/empty");
  Mkdir("tree/sub");
  Mkdir("tree/sub/deeper");
  Write("tree/sub/deeper/file", "x");
  Write("tree/file", "x");
  // The sibling directory is reachable from the tree only through this link; following it would
  // delete outside/keep.
  Symlink(Path("outside"), "tree/link_to_dir");
  // A dangling link still has to be unlinked as an entry, or its parent directory would not be
  // empty and could not be removed.
  Symlink(Path("missing"), "tree/dangling");

  EXPECT_FALSE(RemoveAll(Path("tree")));
  EXPECT_FALSE(Exists(Path("tree")));
  EXPECT_TRUE(Exists(Path("outside/keep")));
}

TEST_F(RemoveAllTest, RemovesSingleFileAndIgnoresMissingPath) {
  Write("f", "x");
  EXPECT_FALSE(RemoveAll(Path("f")));
  EXPECT_FALSE(Exists(Path("f")));
  EXPECT_FALSE(RemoveAll(Path("f")));
  // A missing parent is treated like a missing entry: there is nothing to remove, so the call
  // succeeds.
  EXPECT_FALSE(RemoveAll(Path("no/such/dir")));
}

TEST_F(RemoveAllTest, ConsultsTheFileHookForEveryEntry) {
  Mkdir("tree");
  Write("tree/file", "x");
  {
    RecordingFileHook hook;
    EXPECT_FALSE(RemoveAll(Path("tree")));
    // ElementsAre compares the order too: the directory is asked about before its entries,
    // although it can only be removed after them.
    EXPECT_THAT(hook.checks(),
                ElementsAre(FileCheck{kAccessRemove, Path("tree"), kOpRemove, {}},
                            FileCheck{kAccessRemove, Path("tree/file"), kOpRemove, {}}));
  }
  Mkdir("tree");
  const Error denied = Error::New("denied");
  RecordingFileHook hook(denied);
  Error err = RemoveAll(Path("tree"));
  EXPECT_EQ(err.Text(), "remove " + Path("tree") + ": denied");
  EXPECT_TRUE(err.Is(denied));
  EXPECT_TRUE(Exists(Path("tree")));
}

TEST_F(FileTest, ReadDirNamesListsTheEntries) {
  Mkdir("d");
  Mkdir("d/sub");
  Write("d/file", "x");
  Symlink(Path("missing"), "d/link");
  {
    RecordingFileHook hook;
    Result<std::vector<std::string>> names = ReadDirNames(Path("d"));
    ASSERT_TRUE(names.ok()) << names.error().Text();
    // The order of directory entries is unspecified, so it is not compared. The exact set also
    // proves that "." and ".." are left out and that a link without a target is listed.
    EXPECT_THAT(*names, ::testing::UnorderedElementsAre("sub", "file", "link"));
    EXPECT_THAT(hook.checks(), ElementsAre(FileCheck{kAccessRead, Path("d"), kOpOpen, {}}));
  }
  EXPECT_EQ(ReadDirNames(Path("none")).error().Text(),
            "open " + Path("none") + ": No such file or directory");
}

TEST_F(FileTest, RemoveEmptyDirRemovesOnlyAnEmptyDirectory) {
  Mkdir("full");
  Write("full/file", "x");
  Mkdir("empty");
  EXPECT_EQ(RemoveEmptyDir(Path("full")).Text(),
            "remove " + Path("full") + ": Directory not empty");
  EXPECT_TRUE(Exists(Path("full/file")));
  // Installed after the refused removal above, so that the list below holds the check for "empty"
  // alone.
  RecordingFileHook hook;
  EXPECT_FALSE(RemoveEmptyDir(Path("empty")));
  EXPECT_FALSE(Exists(Path("empty")));
  EXPECT_THAT(hook.checks(), ElementsAre(FileCheck{kAccessRemove, Path("empty"), kOpRemove, {}}));
}

TEST_F(FileTest, ExistsFollowsSymbolicLinks) {
  Write("file", "x");
  Mkdir("dir");
  Symlink(Path("file"), "link");
  Symlink(Path("missing"), "dangling");
  // "file/below" fails with ENOTDIR rather than ENOENT, because a regular file stands where a
  // directory is needed; both must give false.
  const struct {
    std::string name;
    bool want;
  } cases[] = {{"file", true},     {"dir", true},       {"link", true},
               {"missing", false}, {"dangling", false}, {"file/below", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exists(Path(c.name)), c.want);
  }
}

TEST(DefaultTempDirTest, IsTmpdirOrTmp) {
  const struct {
    std::optional<std::string> tmpdir;
    std::string want;
  } cases[] = {{std::nullopt, "/tmp"}, {"", "/tmp"}, {"/var/scratch", "/var/scratch"}};
  for (const auto& c : cases) {
    // Names the unset case explicitly, so that its trace differs from that of the empty value.
    SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
    testsupport::ScopedEnv env("TMPDIR", c.tmpdir);
    EXPECT_EQ(DefaultTempDir(), c.want);
  }
}

TEST_F(FileTest, TempDirIsPrivateAndUnique) {
  Result<TempDir> a = TempDir::Make(dir_->path(), "p.");
  // The trailing slash must not be doubled: both paths have to start with the same prefix and have
  // the same length.
  Result<TempDir> b = TempDir::Make(dir_->path() + "/", "p.");
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_NE(a->path(), b->path());
  for (const TempDir* d : {&*a, &*b}) {
    SCOPED_TRACE(d->path());
    EXPECT_THAT(d->path(), StartsWith(Path("p.")));
    // mkdtemp replaces the six X characters of its template, so the name is exactly six characters
    // longer than the prefix.
    EXPECT_EQ(d->path().size(), Path("p.").size() + 6);
    struct stat st;
    ASSERT_EQ(lstat(d->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

TEST_F(FileTest, TempDirRemovesItsTreeOnceOnRemoveOrDestruction) {
  std::string path;
  {
    Result<TempDir> d = TempDir::Make(dir_->path(), "p.");
    ASSERT_TRUE(d.ok()) << d.error().Text();
    path = d->path();
    std::ofstream(path + "/file") << "x";
    TempDir moved = std::move(*d);
    // The move empties the source, so only the new owner removes the tree when both are destroyed
    // at the end of the block.
    EXPECT_EQ(d->path(), "");
    EXPECT_TRUE(Exists(path + "/file"));
  }
  EXPECT_FALSE(Exists(path));

  Result<TempDir> d = TempDir::Make(dir_->path(), "p.");
  ASSERT_TRUE(d.ok()) << d.error().Text();
  path = d->path();
  EXPECT_FALSE(d->Remove());
  EXPECT_EQ(d->path(), "");
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(d->Remove());
}

TEST_F(FileTest, TempDirInMissingDirectoryFails) {
  // The error shows the template with its X characters still in place, since no directory was made
  // and the missing parent is not created.
  Result<TempDir> d = TempDir::Make(Path("missing"), "p.");
  EXPECT_EQ(d.error().Text(),
            "mkdtemp " + Path("missing/p.XXXXXX") + ": No such file or directory");
}

TEST_F(FileTest, RemoveTakesOneEntryAndNotALinksTarget) {
  Write("file", "x");
  Symlink(Path("file"), "link");
  Mkdir("dir");
  {
    RecordingFileHook hook;
    EXPECT_FALSE(Remove(Path("link")));
    EXPECT_THAT(hook.checks(), ElementsAre(FileCheck{kAccessRemove, Path("link"), kOpRemove, {}}));
  }
  EXPECT_TRUE(Exists(Path("file")));
  // Exists follows links and the target is still there, so false here proves that the link itself
  // is gone.
  EXPECT_FALSE(Exists(Path("link")));
  // The reason is left out of the comparison because systems differ on unlinking a directory:
  // Linux reports EISDIR, POSIX names EPERM.
  EXPECT_THAT(Remove(Path("dir")).Text(), StartsWith("remove " + Path("dir") + ": "));
  EXPECT_TRUE(Exists(Path("dir")));
  // Unlike RemoveAll, Remove reports a missing entry as an error.
  EXPECT_EQ(Remove(Path("link")).Text(), "remove " + Path("link") + ": No such file or directory");
}

TEST_F(FileTest, SyncNamesTheFileOnFailure) {
  Result<File> file = OpenFile(Path("f"), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  EXPECT_FALSE(file->Write("data"));
  EXPECT_FALSE(file->Sync());
  EXPECT_FALSE(file->Close());
  // A closed File has descriptor -1, so Sync fails where a second Close would succeed; the path is
  // kept for the message.
  EXPECT_EQ(file->Sync().Text(), "sync " + Path("f") + ": Bad file descriptor");
}

}  // namespace
}  // namespace tavrel::platform::os
