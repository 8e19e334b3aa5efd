/*
 * Checks an output path ahead of a run and then writes the video through a descriptor.
 * CheckOutputPath changes nothing on disk. A ProgramOutput built from a descriptor is ready at
 * once; one built from a path opens it in Complete, which the first Append calls. Overwrite and
 * ReadAt go straight to the opened output, so they may only follow a successful Append or Complete
 * in that case.
 */
#include "encoder/program_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/text/format.h"

namespace tavrel::encoder {

using platform::Error;
using platform::Sprintf;

namespace {

// The directory that holds path.
std::string directoryOf(const std::string& path) {
  // "out.webm" gives ".", "/out.webm" gives "/", and "a/out.webm" gives "a".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Error CheckOutputPath(const std::string& path, bool overwrite) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error::New(Sprintf("%q is a directory", path));
    // Devices and pipes are not replaced by writing, so they need no -y.
    if (S_ISREG(st.st_mode) && !overwrite) {
      return Error::New(Sprintf("%q exists; add -y to replace it", path));
    }
    if (::access(path.c_str(), W_OK) != 0) {
      return Error::New(Sprintf("cannot write %q: %s", path, std::strerror(errno)));
    }
    return Error();
  }
  if (errno != ENOENT)
    return Error::New(Sprintf("cannot write %q: %s", path, std::strerror(errno)));
  // Making a file takes both write and search permission on its directory. A missing directory
  // lands here as well, since stat reports ENOENT for it too.
  if (::access(directoryOf(path).c_str(), W_OK | X_OK) != 0) {
    return Error::New(Sprintf("cannot write %q: %s", path, std::strerror(errno)));
  }
  return Error();
}

ProgramOutput::ProgramOutput(int fd) { out_.emplace(fd); }

ProgramOutput::ProgramOutput(std::string path) : path_(std::move(path)) {
  struct stat st {};
  // A path that stat cannot find counts as a regular file, because opening it will create one.
  seekableFile_ = ::stat(path_.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

Error ProgramOutput::Append(std::string_view bytes) {
  if (Error err = Complete()) return err;
  if (Error err = out_->Append(bytes)) return err;
  // Counts appended bytes only after they are written; Overwrite changes bytes already counted and
  // adds nothing.
  written_.fetch_add(bytes.size(), std::memory_order_relaxed);
  return Error();
}

Error ProgramOutput::Overwrite(uint64_t offset, std::string_view bytes) {
  return out_->Overwrite(offset, bytes);
}

Error ProgramOutput::ReadAt(uint64_t offset, std::span<char> buffer) {
  return out_->ReadAt(offset, buffer);
}

bool ProgramOutput::Seekable() const { return out_ ? out_->Seekable() : seekableFile_; }

bool ProgramOutput::Readable() const { return out_ ? out_->Readable() : seekableFile_; }

Error ProgramOutput::Complete() {
  if (out_) return Error();
  platform::Result<platform::os::File> file =
      platform::os::OpenFile(path_, (seekableFile_ ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC, 0666);
  if (!file.ok()) return file.error();
  // file_ owns the descriptor and out_ borrows its number; out_ is declared later and so is
  // destroyed first.
  file_.emplace(std::move(file).value());
  out_.emplace(file_->fd());
  return Error();
}

uint64_t ProgramOutput::BytesWritten() const { return written_.load(std::memory_order_relaxed); }

}  // namespace tavrel::encoder
