// File operations: opening, whole-file reads, symbolic links, private temporary directories,
// recursive removal.
//
// Opening a file consults the file hook with the access mode (kAccessRead, kAccessWrite or
// kAccessReadWrite) and kOpOpen; removing consults it with kAccessRemove and kOpRemove for every
// entry removed; making a link consults it with kAccessWrite, the new path, kOpLink and the old
// path as the only argument. A refusal fails the operation with "<operation> <path>: <the hook's
// error>" ("symlink <old> <new>: ..." for a link). The functions are safe to call from any
// thread; a File and a TempDir are used by one thread at a time.
#ifndef TAVREL_PLATFORM_OS_FILE_H_
#define TAVREL_PLATFORM_OS_FILE_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace tavrel::platform::os {

// An open file descriptor with the path it was opened by, closed when destroyed.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  // Closes the descriptor, ignoring errors.
  ~File();

  // The descriptor; -1 once closed, and for a File without one.
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Writes all of data, retrying interrupted and short writes: "write <path>: <system error>"
  // when a write fails.
  [[nodiscard]] Error Write(std::string_view data);

  // Pushes the file's content to stable storage: "sync <path>: <system error>" on failure.
  [[nodiscard]] Error Sync();

  // Closes the descriptor: "close <path>: <system error>" on failure. Later calls do nothing.
  [[nodiscard]] Error Close();

  // Hands the descriptor over to the caller, who closes it; the File is left without one.
  int Release() { return std::exchange(fd_, -1); }

 private:
  friend Result<File> OpenFile(const std::string& path, int flags, mode_t mode);
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// Opens path with the open(2) flags (O_CLOEXEC is always added) and, for a file that flags let
// it create, the permission mode before the umask. Fails with "open <path>: <cause>".
[[nodiscard]] Result<File> OpenFile(const std::string& path, int flags, mode_t mode = 0);

// The whole content of the file at path.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Makes the directory path, and every missing parent, with the permission mode before the
// umask. An existing directory is no error; anything else in the way is ("mkdir <path>: ...").
[[nodiscard]] Error MkdirAll(const std::string& path, mode_t mode);

// Makes newname a symbolic link to oldname. Fails with "symlink <old> <new>: <cause>".
[[nodiscard]] Error Symlink(const std::string& oldname, const std::string& newname);

// Removes the one entry path, which is not a directory; a symbolic link itself, not its target.
// Fails with "remove <path>: <cause>", also when nothing is there.
[[nodiscard]] Error Remove(const std::string& path);

// True when something exists at path (a symbolic link counts when its target exists).
bool Exists(const std::string& path);

// Removes path and, when it is a directory, everything below it, without following symbolic
// links. A path that does not exist is no error. Stops at the first entry that cannot be removed.
[[nodiscard]] Error RemoveAll(const std::string& path);

// The names of the entries of the directory at path, without "." and "..", in no particular order.
// Consults the file hook as for opening path for reading.
[[nodiscard]] Result<std::vector<std::string>> ReadDirNames(const std::string& path);

// Removes the directory at path when it is empty; fails otherwise.
[[nodiscard]] Error RemoveEmptyDir(const std::string& path);

// The directory for temporary files: TMPDIR, or "/tmp" when TMPDIR is unset or empty.
std::string DefaultTempDir();

// A new directory that only its owner can use (mode 0700), removed with its content when the
// TempDir is destroyed.
class TempDir {
 public:
  // Creates the directory in dir, named prefix followed by six random characters.
  [[nodiscard]] static Result<TempDir> Make(std::string_view dir, std::string_view prefix);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  // Removes the directory, ignoring errors.
  ~TempDir();

  // The directory's path; empty once removed.
  const std::string& path() const { return path_; }

  // Removes the directory and its content now; later calls do nothing.
  [[nodiscard]] Error Remove();

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}

  std::string path_;
};

}  // namespace tavrel::platform::os

#endif  // TAVREL_PLATFORM_OS_FILE_H_
