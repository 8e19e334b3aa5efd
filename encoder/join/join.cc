/*
 * Checks that the given part files are of one container and drives their join. Prepare looks at
 * each file in turn, noting its identity and the kind its first bytes show, then has the WebM or
 * MP4 side build the joiner that Write runs later. The identities let JoinPartsToFile refuse an
 * output that is also a part before it opens that path with truncation. The first error ends the
 * work and is returned.
 */
#include "encoder/join/join.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "encoder/join/internal/joiner.h"
#include "encoder/join/internal/mp4_join.h"
#include "encoder/join/internal/webm_join.h"
#include "encoder/media/fd_output.h"
#include "platform/os/file.h"
#include "platform/syserror.h"
#include "platform/text/format.h"

namespace tavrel::encoder::join {

using platform::Error;
using platform::Result;
using platform::Sprintf;

namespace {

// Every WebM file starts with the id of the EBML header; every MP4 file with a box, the file
// type box ('ftyp') in ours, its type after its 32-bit size.
constexpr std::string_view kEbmlMagic{"\x1A\x45\xDF\xA3", 4};
constexpr std::string_view kFileTypeBox{"ftyp"};
// Enough for a box's size and type, four bytes each; the EBML id needs only the first four.
constexpr size_t kStartBytes = 8;

enum class Container { kWebM, kMP4 };

const char* nameOf(Container c) { return c == Container::kMP4 ? "an MP4 file" : "a WebM file"; }

// A part's file: its identity and its container, told by its first bytes.
struct PartFile {
  // Device and inode together name a file whatever path or link leads to it.
  std::pair<dev_t, ino_t> id;
  Container container;
};

Result<PartFile> partFile(const std::string& path) {
  // Without waiting for a named pipe's writer: a part must be a regular file.
  Result<platform::os::File> file = platform::os::OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (!file.ok()) return file.error();
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return platform::ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New(path + ": not a regular file");
  char start[kStartBytes] = {};
  size_t have = 0;
  // A read may return less than asked, so it is repeated until eight bytes are in or the file
  // ends. An empty file leaves have at 0 and matches neither container.
  while (have < sizeof start) {
    const ssize_t n = ::read(file->fd(), start + have, sizeof start - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::ErrnoError("read " + path, errno);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  const std::string_view bytes(start, have);
  const std::pair id(st.st_dev, st.st_ino);
  if (bytes.starts_with(kEbmlMagic)) return PartFile{id, Container::kWebM};
  // The size is tested first: substr(4) throws on fewer than four bytes.
  if (bytes.size() == kStartBytes && bytes.substr(4) == kFileTypeBox) {
    return PartFile{id, Container::kMP4};
  }
  return Error::New(path + ": not a WebM or MP4 file");
}

// A file descriptor's output whose failures name it.
class NamedOutput : public media::Output {
 public:
  NamedOutput(int fd, std::string name) : out_(fd), name_(std::move(name)) {}

  Error Append(std::string_view bytes) override { return named(out_.Append(bytes)); }
  Error Overwrite(uint64_t offset, std::string_view bytes) override {
    return named(out_.Overwrite(offset, bytes));
  }
  bool Seekable() const override { return out_.Seekable(); }
  Error ReadAt(uint64_t offset, std::span<char> buffer) override {
    return named(out_.ReadAt(offset, buffer));
  }
  bool Readable() const override { return out_.Readable(); }

 private:
  Error named(Error err) const { return err ? err.Wrap(name_) : err; }

  media::FdOutput out_;
  std::string name_;
};

}  // namespace

Join::Join(std::unique_ptr<internal::Joiner> joiner, std::vector<std::pair<dev_t, ino_t>> files)
    : joiner_(std::move(joiner)), files_(std::move(files)) {}
// Defined here, where joiner.h has made Joiner complete: join.h only declares it, and a unique_ptr
// needs the whole type to delete it.
Join::Join(Join&&) noexcept = default;
Join& Join::operator=(Join&&) noexcept = default;
Join::~Join() = default;

Result<Join> Join::Prepare(std::span<const std::string> partPaths, const JoinOptions& options) {
  if (partPaths.empty()) return Error::New("no parts to join");
  std::vector<std::pair<dev_t, ino_t>> files;
  std::optional<Container> container;
  for (const std::string& path : partPaths) {
    Result<PartFile> file = partFile(path);
    if (!file.ok()) return file.error();
    if (container && file->container != *container) {
      return Error::New(Sprintf("%s: %s, not %s as %s", path, nameOf(file->container),
                                nameOf(*container), partPaths.front()));
    }
    container = file->container;
    files.push_back(file->id);
  }
  // The empty list was refused above, so container has a value here.
  Result<std::unique_ptr<internal::Joiner>> joiner =
      *container == Container::kMP4 ? internal::PrepareMP4Join(partPaths, options.rate)
                                    : internal::PrepareWebMJoin(partPaths, options.rate);
  if (!joiner.ok()) return joiner.error();
  return Join(std::move(*joiner), std::move(files));
}

Error Join::Write(media::Output& out) { return joiner_->Write(out); }

// stat follows symbolic links, so a link to a part counts as that part. A path that cannot be
// examined, such as an output not yet created, counts as none.
bool Join::IsPart(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  for (const auto& [device, inode] : files_) {
    if (device == st.st_dev && inode == st.st_ino) return true;
  }
  return false;
}

Error JoinParts(std::span<const std::string> partPaths, media::Output& out,
                const JoinOptions& options) {
  Result<Join> join = Join::Prepare(partPaths, options);
  if (!join.ok()) return join.error();
  return join->Write(out);
}

Error JoinPartsToFile(std::span<const std::string> partPaths, const std::string& outPath,
                      const JoinOptions& options) {
  Result<Join> join = Join::Prepare(partPaths, options);
  if (!join.ok()) return join.error();
  if (outPath == "-") {
    NamedOutput out(STDOUT_FILENO, "standard output");
    return join->Write(out);
  }
  // Has to precede the open below, whose O_TRUNC would empty the part.
  if (join->IsPart(outPath)) return Error::New(outPath + ": the output is one of the parts");
  // Open for reading too: an MP4 join puts its index in front only on a file that can be read
  // back.
  Result<platform::os::File> file =
      platform::os::OpenFile(outPath, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!file.ok()) return file.error();
  struct stat st {};
  // Asked of the open file before anything is written. If fstat fails, the file counts as not
  // regular and is left in place.
  const bool regular = ::fstat(file->fd(), &st) == 0 && S_ISREG(st.st_mode);
  NamedOutput out(file->fd(), outPath);
  Error err = join->Write(out);
  // A failed close counts as a failed write, since the system may report a write's error only
  // then.
  if (!err) err = file->Close();
  // A file written in part is removed; a device or a pipe at that path stays.
  if (err && regular) (void)platform::os::Remove(outPath);
  return err;
}

}  // namespace tavrel::encoder::join
