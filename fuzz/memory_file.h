// For the fuzzers: a fuzz input as a file that lives in memory only (memfd_create), which fstat
// reports as a regular file, so that readers that refuse pipes take it as they take a part on
// disk. Nothing touches the file system; the file goes when the object does.
//
// A MemoryFile is used from one thread at a time.
#ifndef TAVREL_FUZZ_MEMORY_FILE_H_
#define TAVREL_FUZZ_MEMORY_FILE_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace tavrel::fuzz {

class MemoryFile {
 public:
  // A file holding bytes, its position at its start. Aborts when the system has no memory file
  // to give: the fuzzer cannot go on without one.
  explicit MemoryFile(std::string_view bytes) : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    if (::lseek(fd_, 0, SEEK_SET) != 0) std::abort();
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  int fd() const { return fd_; }
  // A path that opens the file anew, for readers that take paths.
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace tavrel::fuzz

#endif  // TAVREL_FUZZ_MEMORY_FILE_H_
