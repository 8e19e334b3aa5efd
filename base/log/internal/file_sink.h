// The file sink: one log file per severity, each line written into the file of its own severity
// and of every lower one, buffered, flushed from a background thread, and replaced by a new file
// when it grows past a size limit.
//
// Files are made on the first message that needs them, in the first usable directory of a
// search list (log_dir, TEST_TMPDIR, TMPDIR, TMP, /export/hda3/tmp, /tmp), with a symbolic link
// named like "encoder.INFO" beside each one (and in log_link when set) that points at the newest
// file. A file is named "program.host.user.log.TAG.yyyymmdd-hhmmss.pid" and starts with a header;
// a replaced file ends with a trailer that names its successor.
//
// Everything the sink reads of the process and the machine comes in through FileSinkConfig, so
// that tests run it inside their own directories with their own clock.
//
// Thread safety: Enabled, Emit, Flush and flush may be called from any thread at once. mu guards
// the writers and everything done to them, except the sync to stable storage, which runs after
// mu is released. The flush thread runs from construction to destruction.
#ifndef TAVREL_BASE_LOG_INTERNAL_FILE_SINK_H_
#define TAVREL_BASE_LOG_INTERNAL_FILE_SINK_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/logsink/logsink.h"
#include "platform/error.h"
#include "platform/os/file.h"
#include "platform/sync/chan.h"

namespace tavrel::base::log::internal {

// What the header of every log file says about the build.
struct BuildFacts {
  // The build time as build's TimePST shows it; asked for only as a header is written, since
  // it loads the time-zone database.
  std::function<std::string()> timePST;
  int64_t time = 0;  // the build time in seconds since 1970
  std::string location;
  std::string compiler, version, os, arch;
};

// The flag variables the sink reads, declared at start-up; they live as long as the sink.
struct FileFlags {
  const std::string* logDir;
  const std::string* logLink;
  const int64_t* logbuflevel;
  const bool* disableLogToDisk;
};

// The sink's view of the process and the machine.
struct FileSinkConfig {
  int64_t pid = 0;
  uint64_t maxSize = 0;  // bytes per file, header included
  std::string program, host, user;
  BuildFacts build;
  FileFlags flags;
  std::function<bool()> initialized;  // whether the process initialiser has run
  std::function<bool()> logToStderr;  // the logtostderr setting
  std::function<logsink::ZonedTime()> now;
  // An environment variable's value; nullopt when unset.
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<platform::Result<std::string>()> workingDir;
  // The candidate directories tried after log_dir and the environment's.
  std::vector<std::string> fixedDirs{"/export/hda3/tmp", "/tmp"};
  std::chrono::steady_clock::duration flushInterval = std::chrono::seconds(30);
};

// A log file's name and its link's name for a tag (a severity name) and a time, in that time's
// own zone: "program.host.user.log.TAG.yyyymmdd-hhmmss.pid" and "program.TAG".
struct LogName {
  std::string file, link;
};
LogName logName(const FileSinkConfig& config, std::string_view tag, const logsink::ZonedTime& t);

// The header that opens a log file started at t after the file previous ("" for the first).
std::string logHeader(const FileSinkConfig& config, const logsink::ZonedTime& t,
                      std::string_view previous);

// A per-severity file writer.
class FlushSyncWriter {
 public:
  virtual ~FlushSyncWriter() = default;
  // Pushes buffered bytes into the file.
  virtual platform::Error Flush() = 0;
  // Pushes the file to stable storage. Safe to call without the sink's lock, at the same time
  // as the other methods.
  virtual platform::Error Sync() = 0;
  virtual logsink::Emitted Write(std::string_view bytes) = 0;
};

class FileSink;

// The writer of one severity's current file: a 256 KiB buffer over it, and rotation to a new file
// at the size limit. REQUIRES: the sink's mu held for everything but Sync.
class SyncBuffer : public FlushSyncWriter {
 public:
  static constexpr size_t kBufferSize = 256 * 1024;

  SyncBuffer(FileSink& sink, logsink::Severity sev) : sink_(sink), sev_(sev) {}

  platform::Error Flush() override;
  platform::Error Sync() override;
  logsink::Emitted Write(std::string_view bytes) override;

  // Replaces the current file by a new one started at t; see the file comment. When the new file
  // cannot be made, the old one still gets its trailer and is let go, and the writer holds no
  // file until a later write makes one.
  platform::Error rotateFile(const logsink::ZonedTime& t);

 private:
  // Whether a write of n more bytes at the current time starts a new file.
  bool rotationDue(size_t n, logsink::ZonedTime& now) const;

  FileSink& sink_;
  const logsink::Severity sev_;
  // The current file; null when none. Replaced under the sink's mu, read by Sync without it,
  // so that a sync keeps the file it syncs open until it is done.
  std::atomic<std::shared_ptr<platform::os::File>> file_;
  std::string buffer_;   // bytes not yet in the file
  std::string path_;     // full path of the current or, after a failed rotation, the last file
  uint64_t nbytes_ = 0;  // written to the current file, header included
  logsink::ZonedTime madeAt_;
};

class FileSink : public logsink::Text {
 public:
  // Starts the flush thread.
  explicit FileSink(FileSinkConfig config);
  // Stops and joins the flush thread.
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // True when the process is initialised and neither disable_log_to_disk nor logtostderr is set.
  bool Enabled(const logsink::Meta& meta) override;
  // Writes line into the files of meta's severity and every lower one, making missing files
  // first; asks the flush thread for a flush above logbuflevel. Returns the first error.
  logsink::Emitted Emit(const logsink::Meta& meta, std::string_view line) override;

  // Flushes and syncs every file.
  platform::Error Flush() { return flush(logsink::kInfo); }
  // Flushes the files of threshold and above under mu, then syncs them without it; returns the
  // first error.
  platform::Error flush(logsink::Severity threshold);

  // Creates a new log file for tag at t in directory, or in the first candidate directory that
  // takes it when directory is empty. Returns the open file and its full path.
  platform::Result<platform::os::File> Create(std::string_view tag, const logsink::ZonedTime& t,
                                              const std::string& directory);

 private:
  friend class SyncBuffer;

  platform::Error createMissingFiles(logsink::Severity sev);  // REQUIRES: mu held
  platform::Result<platform::os::File> createInDir(const std::string& directory,
                                                   std::string_view tag,
                                                   const logsink::ZonedTime& t);
  // The candidate directories, computed on the first call; a relative one is made absolute
  // against the working directory and cleaned lexically ("/w/./a/../a/" becomes "/w/a").
  const std::vector<std::string>& createLogDirs();
  void flushDaemon();

  const FileSinkConfig config_;
  std::mutex mu;
  std::array<std::unique_ptr<FlushSyncWriter>, 4> file;  // guarded by mu; by severity
  platform::Queue<logsink::Severity> flushChan{1};
  std::once_flag logDirsOnce_;
  std::vector<std::string> logDirs_;  // written once under logDirsOnce_
  platform::Signal stop_;             // closed by the destructor
  std::jthread daemon_;
};

}  // namespace tavrel::base::log::internal

#endif  // TAVREL_BASE_LOG_INTERNAL_FILE_SINK_H_
