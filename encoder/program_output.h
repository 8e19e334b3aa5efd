// Where the program writes its video: standard output, or the file that -o names. The file is
// made only when the first byte is written (open for reading too, when it is a regular file), so
// that a run that fails before it has anything to write leaves no file (and an existing one as it
// was).
//
// A ProgramOutput is used from one thread at a time (BytesWritten from any).
#ifndef TAVREL_ENCODER_PROGRAM_OUTPUT_H_
#define TAVREL_ENCODER_PROGRAM_OUTPUT_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "encoder/media/fd_output.h"
#include "encoder/media/output.h"
#include "platform/error.h"
#include "platform/os/file.h"

namespace tavrel::encoder {

// Whether path may become the output, before anything starts: fails when it is a directory, when
// it is an existing regular file and overwrite is false ("<path> exists; add -y to replace it"),
// and when it does not exist and its directory cannot be written to.
[[nodiscard]] platform::Error CheckOutputPath(const std::string& path, bool overwrite);

class ProgramOutput : public media::Output {
 public:
  // Writes to fd, which stays open and is not the output's own.
  explicit ProgramOutput(int fd);
  // Writes to the file at path, made (or emptied) at the first byte, mode 0666 before the umask.
  explicit ProgramOutput(std::string path);

  platform::Error Append(std::string_view bytes) override;
  platform::Error Overwrite(uint64_t offset, std::string_view bytes) override;
  platform::Error ReadAt(uint64_t offset, std::span<char> buffer) override;
  // For a file not made yet: whether it will be a regular file, which is made open for reading
  // too.
  bool Seekable() const override;
  bool Readable() const override;

  uint64_t BytesWritten() const;

  // Makes the file when no byte has made it yet (an empty input): a run that ends well leaves
  // the file it names.
  [[nodiscard]] platform::Error Complete();

 private:
  std::string path_;           // empty: fd given
  bool seekableFile_ = false;  // the file at path_ will be seekable
  std::optional<platform::os::File> file_;
  std::optional<media::FdOutput> out_;  // once there is a descriptor
  // A count for display: needs no ordering with the bytes themselves.
  std::atomic<uint64_t> written_ = 0;
};

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_PROGRAM_OUTPUT_H_
