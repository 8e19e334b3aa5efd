// File operations: whole-file reads, private temporary directories, recursive removal.
//
// Opening a file consults the file hook with the access mode (kAccessRead, ...) and kOpOpen;
// removing consults it with kAccessRemove and kOpRemove for every entry removed. A refusal fails
// the operation with "<operation> <path>: <the hook's error>". The functions are safe to call
// from any thread; a TempDir is used by one thread at a time.
#ifndef TAVREL_PLATFORM_OS_FILE_H_
#define TAVREL_PLATFORM_OS_FILE_H_

#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "platform/error.h"

namespace tavrel::platform::os {

// The whole content of the file at path.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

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
