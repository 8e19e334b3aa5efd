/*
 * Wraps POSIX file calls so that failures come back as Errors naming the operation and path.
 * Functions that open, list, remove or link ask CheckFile first and stop there when it refuses;
 * MkdirAll, Exists and TempDir::Make do not ask. File and TempDir mark having nothing to release
 * by a descriptor of -1 or an empty path, which lets Close and Remove be repeated and leaves a
 * moved-from object without a resource. Recursive removal works relative to open parent
 * directories.
 */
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
    // The stream takes over fd only when fdopendir succeeds, so it is closed here, with errno
    // saved first because close may change it.
    close(fd);
    return ErrnoError("open " + path, err);
  }
  return DirPtr(dir);
}

// The names in dir, without "." and "..".
Result<std::vector<std::string>> readNames(DIR* dir, const std::string& path) {
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
  // them apart.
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
  // Trying unlinkat first avoids a separate type check: files and symbolic links go at once, and
  // Linux answers EISDIR for a directory. An entry that is already gone counts as removed.
  if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return Error();
  if (errno != EISDIR) return ErrnoError(what, errno);
  Result<DirPtr> dir = openDirAt(parent, name, path);
  if (!dir.ok()) return dir.error();
  // The names are all read before the first removal, so deleting entries cannot disturb the
  // listing.
  Result<std::vector<std::string>> names = readNames(dir->get(), path);
  if (!names.ok()) return names.error();
  for (const std::string& child : *names) {
    // The child is looked up relative to the open directory; the joined path serves only the hook
    // and messages. Each level of recursion keeps one descriptor open until it returns.
    if (Error e = removeAt(dirfd(dir->get()), child.c_str(), path + "/" + child)) return e;
  }
  if (unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return Error();
  return ErrnoError(what, errno);
}

}  // namespace

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    static_cast<void>(Close());
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { static_cast<void>(Close()); }

Error File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("write " + path_, errno);
    data.remove_prefix(n);
  }
  return Error();
}

Error File::Sync() {
  if (fsync(fd_) != 0) return ErrnoError("sync " + path_, errno);
  return Error();
}

Error File::Close() {
  if (fd_ < 0) return Error();
  // The descriptor is gone after close(2) even when it fails, so it is never closed twice.
  if (close(std::exchange(fd_, -1)) != 0) return ErrnoError("close " + path_, errno);
  return Error();
}

Result<File> OpenFile(const std::string& path, int flags, mode_t mode) {
  const std::string what = "open " + path;
  // The access mode shares flags with other bits, so it is masked out before comparing: O_WRONLY |
  // O_CREAT | O_TRUNC gives kAccessWrite.
  const int access = (flags & O_ACCMODE) == O_WRONLY ? kAccessWrite
                     : (flags & O_ACCMODE) == O_RDWR ? kAccessReadWrite
                                                     : kAccessRead;
  if (Error e = CheckFile(access, path, kOpOpen)) return e.Wrap(what);
  int fd;
  while ((fd = open(path.c_str(), flags | O_CLOEXEC, mode)) < 0 && errno == EINTR) {
  }
  if (fd < 0) return ErrnoError(what, errno);
  return File(fd, path);
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : ErrnoError("mkdir " + path, ENOTDIR);
  }
  const size_t end = path.find_last_not_of('/');  // trailing slashes name the same directory
  // For "/a/b//" end is 3 and slash is 2, so the parent is "/a". For "/a" slash is 0 and for "a"
  // it is npos, and neither recurses.
  const size_t slash = end == std::string::npos ? end : path.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MkdirAll(path.substr(0, slash), mode)) return e;
  }
  // Another process may have made it meanwhile.
  if (mkdir(path.c_str(), mode) != 0 &&
      !(errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    return ErrnoError("mkdir " + path, errno);
  }
  return Error();
}

Error Symlink(const std::string& oldname, const std::string& newname) {
  const std::string what = "symlink " + oldname + " " + newname;
  const std::string args[] = {oldname};
  if (Error e = CheckFile(kAccessWrite, newname, kOpLink, args)) return e.Wrap(what);
  if (symlink(oldname.c_str(), newname.c_str()) != 0) return ErrnoError(what, errno);
  return Error();
}

Result<std::string> ReadFile(const std::string& path) {
  Result<File> file = OpenFile(path, O_RDONLY);
  if (!file.ok()) return file.error();
  std::string content;
  char buf[1 << 16];
  for (;;) {
    // A short read does not mean the end of the file; only a zero count does. A file of 100000
    // bytes takes at least two reads plus the final empty one.
    ssize_t n = read(file->fd(), buf, sizeof buf);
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

Error Remove(const std::string& path) {
  const std::string what = "remove " + path;
  if (Error e = CheckFile(kAccessRemove, path, kOpRemove)) return e.Wrap(what);
  if (unlink(path.c_str()) != 0) return ErrnoError(what, errno);
  return Error();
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
  // An empty dir stays empty, which gives a path relative to the working directory; "/tmp" with
  // prefix "x-" gives "/tmp/x-XXXXXX".
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(prefix).append("XXXXXX");
  const std::string pattern = path;  // mkdtemp fills in the X's even when it fails
  if (mkdtemp(path.data()) == nullptr) return ErrnoError("mkdtemp " + pattern, errno);
  return TempDir(std::move(path));
}

// Unlike a plain string move, exchange guarantees an empty source, so its destructor does not
// delete the directory now owned here.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The directory held so far has to go before its path is overwritten.
    static_cast<void>(Remove());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { static_cast<void>(Remove()); }

Error TempDir::Remove() {
  if (path_.empty()) return Error();
  Error e = RemoveAll(path_);
  // On failure the path is kept, so a later call or the destructor tries again.
  if (!e) path_.clear();
  return e;
}

}  // namespace tavrel::platform::os
