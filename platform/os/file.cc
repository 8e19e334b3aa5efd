#include "platform/os/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "platform/os/hooks.h"
#include "platform/syserror.h"

namespace tavrel::platform::os {

namespace {

// A file descriptor, closed when this goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }

  int get() const { return fd_; }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The directory name inside parent, opened for listing; a symbolic link is not followed.
Result<DirPtr> openDirAt(int parent, const char* name, const std::string& path) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    close(fd);
    return ErrnoError("open " + path, err);
  }
  return DirPtr(dir);
}

// The names in dir, without "." and "..".
Result<std::vector<std::string>> readNames(DIR* dir, const std::string& path) {
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  if (errno != 0) return ErrnoError("read " + path, errno);
  return names;
}

// Removes the entry name of the directory parent and everything below it; path names the entry
// for the hook and in errors. Symbolic links are removed, never followed.
Error removeAt(int parent, const char* name, const std::string& path) {
  const std::string what = "remove " + path;
  if (Error e = CheckFile(kAccessRemove, path, kOpRemove)) return e.Wrap(what);
  if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return Error();
  if (errno != EISDIR) return ErrnoError(what, errno);
  Result<DirPtr> dir = openDirAt(parent, name, path);
  if (!dir.ok()) return dir.error();
  Result<std::vector<std::string>> names = readNames(dir->get(), path);
  if (!names.ok()) return names.error();
  for (const std::string& child : *names) {
    if (Error e = removeAt(dirfd(dir->get()), child.c_str(), path + "/" + child)) return e;
  }
  if (unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return Error();
  return ErrnoError(what, errno);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  const std::string what = "open " + path;
  if (Error e = CheckFile(kAccessRead, path, kOpOpen)) return e.Wrap(what);
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoError(what, errno);
  std::string content;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      content.append(buf, n);
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      return ErrnoError("read " + path, errno);
    }
  }
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

Error RemoveAll(const std::string& path) { return removeAt(AT_FDCWD, path.c_str(), path); }

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  if (Error e = CheckFile(kAccessRead, path, kOpOpen)) return e.Wrap("open " + path);
  Result<DirPtr> dir = openDirAt(AT_FDCWD, path.c_str(), path);
  if (!dir.ok()) return dir.error();
  return readNames(dir->get(), path);
}

Error RemoveEmptyDir(const std::string& path) {
  const std::string what = "remove " + path;
  if (Error e = CheckFile(kAccessRemove, path, kOpRemove)) return e.Wrap(what);
  if (rmdir(path.c_str()) != 0) return ErrnoError(what, errno);
  return Error();
}

std::string DefaultTempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

Result<TempDir> TempDir::Make(std::string_view dir, std::string_view prefix) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(prefix).append("XXXXXX");
  const std::string pattern = path;  // mkdtemp fills in the X's even when it fails
  if (mkdtemp(path.data()) == nullptr) return ErrnoError("mkdtemp " + pattern, errno);
  return TempDir(std::move(path));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    static_cast<void>(Remove());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { static_cast<void>(Remove()); }

Error TempDir::Remove() {
  if (path_.empty()) return Error();
  Error e = RemoveAll(path_);
  if (!e) path_.clear();
  return e;
}

}  // namespace tavrel::platform::os
