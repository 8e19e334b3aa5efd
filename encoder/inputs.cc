#include "encoder/inputs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/guarded.h"
#include "platform/os/file.h"
#include "platform/syserror.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace tavrel::encoder {

namespace os = platform::os;
using platform::Error;
using platform::Result;
using platform::Sprintf;

namespace {

constexpr size_t kCopySize = 65536;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The run of digits at the start of text.
std::string_view digitRun(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && isDigit(text[n])) ++n;
  return text.substr(0, n);
}

std::string_view withoutLeadingZeros(std::string_view digits) {
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  return digits;
}

Error unreadable(const std::string& name, int err) {
  return Error::New(Sprintf("cannot read %q: %s", name, std::strerror(err)));
}

// Whether path exists and can be read; fills st.
Error checkReadable(const std::string& path, struct stat& st) {
  if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), R_OK) != 0) {
    return unreadable(path, errno);
  }
  return Error();
}

// The .png files of the directory dir, in natural order.
Result<std::vector<std::string>> directoryImages(const std::string& dir) {
  Result<std::vector<std::string>> names = os::ReadDirNames(dir);
  if (!names.ok()) return Error::New(Sprintf("cannot read %q: %v", dir, names.error()));
  std::vector<std::string> images;
  for (const std::string& name : *names) {
    if (name.size() > 4 && platform::text::EqualFold(name.substr(name.size() - 4), ".png")) {
      images.push_back(name);
    }
  }
  std::ranges::sort(images, NaturalLess);
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  std::vector<std::string> paths;
  for (const std::string& name : images) {
    std::string path = prefix + name;
    struct stat st {};
    if (Error err = checkReadable(path, st)) return err;
    if (!S_ISDIR(st.st_mode)) paths.push_back(std::move(path));
  }
  if (paths.empty()) return Error::New(Sprintf("%q: no .png file in this directory", dir));
  return paths;
}

// The name of an input in a message.
std::string nameOf(const std::string& input) { return input == "-" ? "standard input" : input; }

}  // namespace

bool NaturalLess(std::string_view a, std::string_view b) {
  int zeros = 0;  // fewer leading zeros in a (< 0) or in b (> 0), at the first difference
  while (!a.empty() && !b.empty()) {
    if (isDigit(a[0]) && isDigit(b[0])) {
      const std::string_view runA = digitRun(a), runB = digitRun(b);
      const std::string_view numberA = withoutLeadingZeros(runA),
                             numberB = withoutLeadingZeros(runB);
      if (numberA.size() != numberB.size()) return numberA.size() < numberB.size();
      if (numberA != numberB) return numberA < numberB;
      if (zeros == 0 && runA.size() != runB.size()) zeros = runA.size() < runB.size() ? -1 : 1;
      a.remove_prefix(runA.size());
      b.remove_prefix(runB.size());
      continue;
    }
    if (a[0] != b[0]) return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return zeros < 0;
}

Result<std::vector<std::string>> ResolveInputs(const std::vector<std::string>& names) {
  std::vector<std::string> inputs;
  for (const std::string& name : names) {
    if (name == "-") {
      inputs.push_back(name);
      continue;
    }
    struct stat st {};
    if (Error err = checkReadable(name, st)) return err;
    if (!S_ISDIR(st.st_mode)) {
      inputs.push_back(name);
      continue;
    }
    Result<std::vector<std::string>> images = directoryImages(name);
    if (!images.ok()) return images.error();
    inputs.insert(inputs.end(), images->begin(), images->end());
  }
  return inputs;
}

namespace {

// Opens an input file for reading. A named pipe is opened without waiting for its writer: the wait
// is the reads', which poll with a stop beside them (a blocking open would not hear one, nor a
// termination signal).
Result<os::File> openInput(const std::string& path) {
  return os::OpenFile(path, O_RDONLY | O_NONBLOCK);
}

}  // namespace

// A stream over one descriptor, or a pipe that the copier fills from several inputs.
struct InputStream::State {
  ~State() {
    if (copier.joinable()) {
      uint64_t one = 1;
      // This fails only when the counter is full, and then the descriptor is readable already.
      [[maybe_unused]] ssize_t n = ::write(stop, &one, sizeof one);
      copier.join();
    }
    for (int fd : {readFd, stop}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Fail(Error e) {
    std::lock_guard lock(mu);
    err = std::move(e);
  }

  // Waits until fd is ready for events; false once stopped.
  bool ready(int fd, short events) const {
    pollfd fds[] = {{fd, events, 0}, {stop, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    return fds[1].revents == 0;
  }

  // Writes bytes into the pipe, whose write end does not block, so that a stop ends a wait for
  // room. False once stopped.
  bool put(std::string_view bytes) const {
    while (!bytes.empty()) {
      if (!ready(writeFd, POLLOUT)) return false;
      const ssize_t n = ::write(writeFd, bytes.data(), bytes.size());
      if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
      bytes.remove_prefix(std::max<ssize_t>(n, 0));
    }
    return true;
  }

  // Copies the input on fd into the pipe. False when the copying ends here: stopped, or the
  // input failed (then kept in err).
  bool copy(int fd, const std::string& name) {
    std::string buffer(kCopySize, '\0');
    for (;;) {
      if (!ready(fd, POLLIN)) return false;
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n == 0) return true;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        Fail(platform::ErrnoError("read " + nameOf(name), errno));
        return false;
      }
      if (!put(std::string_view(buffer.data(), n))) return false;
    }
  }

  void CopyAll(const std::vector<std::string>& inputs) {
    for (const std::string& input : inputs) {
      if (input == "-") {
        if (!copy(stdinFd, input)) break;
        continue;
      }
      Result<os::File> file = openInput(input);
      if (!file.ok()) {
        Fail(file.error());
        break;
      }
      if (!copy(file->fd(), input)) break;
    }
    ::close(writeFd);
  }

  int fd = -1;
  int stdinFd = -1;
  std::optional<os::File> file;  // the one file read directly
  int readFd = -1, writeFd = -1, stop = -1;
  std::mutex mu;
  Error err;  // guarded by mu
  std::jthread copier;
};

Result<InputStream> InputStream::Open(const std::vector<std::string>& inputs, int stdinFd) {
  auto state = std::make_unique<State>();
  state->stdinFd = stdinFd;
  if (inputs.empty() || (inputs.size() == 1 && inputs[0] == "-")) {
    state->fd = stdinFd;
  } else if (inputs.size() == 1) {
    Result<os::File> file = openInput(inputs[0]);
    if (!file.ok()) return file.error();
    state->file.emplace(std::move(file).value());
    state->fd = state->file->fd();
  } else {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return platform::ErrnoError("pipe", errno);
    state->readFd = state->fd = ends[0];
    state->writeFd = ends[1];
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    state->stop = ::eventfd(0, EFD_CLOEXEC);
    if (state->stop < 0) {
      ::close(ends[1]);
      return platform::ErrnoError("eventfd", errno);
    }
    state->copier =
        std::jthread(platform::Guarded([state = state.get(), inputs] { state->CopyAll(inputs); }));
  }
  return InputStream(std::move(state));
}

InputStream::InputStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
InputStream::InputStream(InputStream&&) noexcept = default;
InputStream::~InputStream() = default;

int InputStream::fd() const { return state_->fd; }

Error InputStream::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

}  // namespace tavrel::encoder
