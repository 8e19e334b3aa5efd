/*
 * Turns log lines into buffered writes to one file per severity. Emit takes mu, makes the files
 * that are missing, and hands the line to the SyncBuffer of its severity and of each lower one. A
 * SyncBuffer collects bytes and, when the size limit is reached, asks the sink's Create for a new
 * file and links the two by trailer and header. The background thread waits for a request from
 * Emit or for the next tick and then runs flush, which empties buffers under mu and syncs the
 * files after releasing it.
 */
#include "base/log/internal/file_sink.h"

#include <fcntl.h>

#include <filesystem>
#include <utility>

#include "platform/guarded.h"
#include "platform/text/format.h"

namespace tavrel::base::log::internal {

namespace {

using logsink::Emitted;
using logsink::Severity;
using logsink::ZonedTime;
using platform::Error;
using platform::Result;
using platform::Sprintf;
using platform::os::File;

// The calendar fields of a time in its own zone.
struct LocalFields {
  int year;
  unsigned month, day;
  int64_t hour, minute, second;
};

LocalFields localFields(const ZonedTime& t) {
  using namespace std::chrono;
  // Adding the offset to the UTC instant lets the calendar functions below yield local fields:
  // 08:26:53.25 with an offset of 1 h becomes 09:26:53.
  const sys_seconds local = floor<seconds>(t.instant) + t.utcOffset;
  const sys_days day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss clock(local - day);
  return {int(date.year()),      unsigned(date.month()),  unsigned(date.day()),
          clock.hours().count(), clock.minutes().count(), clock.seconds().count()};
}

// directory and name joined by one "/".
std::string join(std::string_view directory, std::string_view name) {
  std::string path(directory);
  // An empty directory also gets the slash, so join("", "x") is "/x".
  if (path.empty() || path.back() != '/') path += '/';
  return path.append(name);
}

// The absolute path with its "." and ".." elements resolved, doubled slashes made single and a
// trailing slash dropped, by its text alone: the file system is not consulted.
std::string lexicallyClean(const std::string& path) {
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  // lexically_normal keeps a trailing slash, so it is cut here; the size check leaves the root "/"
  // whole.
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// Makes link a symbolic link to target in place of whatever was there. Errors are ignored: a
// missing link costs only convenience.
void replaceLink(const std::string& link, const std::string& target) {
  // Symlink does not replace an existing name, so the old link has to go first.
  static_cast<void>(platform::os::Remove(link));
  static_cast<void>(platform::os::Symlink(target, link));
}

}  // namespace

// The link name has no host, user, time or pid, so it stays the same over rotations and each new
// file can take it over.
LogName logName(const FileSinkConfig& config, std::string_view tag, const ZonedTime& t) {
  const LocalFields f = localFields(t);
  return {Sprintf("%s.%s.%s.log.%s.%04d%02d%02d-%02d%02d%02d.%d", config.program, config.host,
                  config.user, tag, f.year, f.month, f.day, f.hour, f.minute, f.second, config.pid),
          config.program + "." + std::string(tag)};
}

std::string logHeader(const FileSinkConfig& config, const ZonedTime& t, std::string_view previous) {
  const LocalFields f = localFields(t);
  const BuildFacts& b = config.build;
  std::string header = Sprintf("Log file created at: %04d/%02d/%02d %02d:%02d:%02d\n", f.year,
                               f.month, f.day, f.hour, f.minute, f.second);
  header += Sprintf("Running on machine: %s\n", config.host);
  header += Sprintf("Binary: Built on %s (%d)\n", b.timePST(), b.time);
  header += Sprintf("Binary: Built at %s\n", b.location);
  header += Sprintf("Binary: Built with %s %s for %s/%s\n", b.compiler, b.version, b.os, b.arch);
  header += Sprintf("Previous log: %s\n", previous.empty() ? "<none>" : previous);
  header += "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
  return header;
}

Error SyncBuffer::Flush() {
  if (buffer_.empty()) return Error();
  std::shared_ptr<File> file = file_.load();
  Error err = file ? file->Write(buffer_) : Error::New("log: no file for " + sev_.String());
  // The buffer is emptied even when the write failed, so a later flush does not try the same bytes
  // again.
  buffer_.clear();
  return err;
}

Error SyncBuffer::Sync() {
  std::shared_ptr<File> file = file_.load();
  // Having no file counts as success here, unlike in Flush, which fails when bytes are waiting
  // without one.
  return file ? file->Sync() : Error();
}

bool SyncBuffer::rotationDue(size_t n, ZonedTime& now) const {
  // After a failed rotation there is no file to write to: try again to make one.
  if (file_.load() == nullptr) {
    now = sink_.config_.now();
    return true;
  }
  // Reaching the limit exactly is enough: with a limit of 700 and 650 bytes counted, 49 more stay
  // and 50 more rotate. now is left unset on this return, and Write does not use it then.
  if (nbytes_ + n < sink_.config_.maxSize) return false;
  // Two tests are needed below. The second field catches 53.95 to 54.05, which is under a second
  // apart, and the elapsed time catches 09:26:54 to 09:27:54, where the field is 54 both times.
  now = sink_.config_.now();
  // A file is kept for the rest of the second it was started in, so that no two files of one
  // severity share a time stamp.
  return now.instant - madeAt_.instant > std::chrono::seconds(1) ||
         localFields(now).second != localFields(madeAt_).second;
}

Emitted SyncBuffer::Write(std::string_view bytes) {
  ZonedTime now;
  if (rotationDue(bytes.size(), now)) {
    if (Error e = rotateFile(now)) return {0, e};
  }
  // Older bytes are flushed before the new ones are handled, which keeps lines in order when a
  // large one bypasses the buffer.
  if (buffer_.size() + bytes.size() > kBufferSize) {
    if (Error e = Flush()) return {0, e};
    if (bytes.size() >= kBufferSize) {  // a line larger than the buffer goes straight through
      // file_ is not null here: rotationDue reports a missing file as due, and a failed rotateFile
      // has already returned.
      Error e = file_.load()->Write(bytes);
      if (!e) nbytes_ += bytes.size();
      return {e ? 0 : int64_t(bytes.size()), e};
    }
  }
  buffer_.append(bytes);
  // Buffered bytes count at once, so the size limit does not depend on when a flush happens.
  nbytes_ += bytes.size();
  return {int64_t(bytes.size()), Error()};
}

Error SyncBuffer::rotateFile(const ZonedTime& t) {
  // The new file is made before the old one is finished, because the old one's trailer has to name
  // it.
  Result<File> created = sink_.Create(sev_.String(), t, "");
  madeAt_ = t;
  const std::string next = created.ok() ? created->path() : "";
  if (std::shared_ptr<File> old = file_.load()) {
    // The trailer is written directly to the file, so the buffered lines must go out ahead of it.
    static_cast<void>(Flush());
    static_cast<void>(old->Write("Next log: " + next + "\nCONTINUED IN NEXT FILE\n"));
    // The old file closes when the last reference goes: here, or after a sync that holds it.
  }
  buffer_.clear();
  nbytes_ = 0;
  if (!created.ok()) {
    file_.store(nullptr);  // the replaced file is done with even though no new one exists
    return created.error();
  }
  auto file = std::make_shared<File>(std::move(*created));
  file_.store(file);
  buffer_.reserve(kBufferSize);
  // path_ still names the previous file here, so the header must be built before path_ moves on. A
  // failed rotation returns earlier and leaves path_ alone, so the next header names the last file
  // that existed.
  const std::string header = logHeader(sink_.config_, t, path_);
  path_ = next;
  Error err = file->Write(header);
  if (!err) nbytes_ += header.size();
  return err;
}

FileSink::FileSink(FileSinkConfig config)
    : config_(std::move(config)), daemon_(platform::Guarded([this] { flushDaemon(); })) {}

// Closing stop_ makes flushDaemon return. daemon_ is the last member declared, so it is joined
// first, while the queue and mutex it uses still exist.
FileSink::~FileSink() { stop_.Close(); }

bool FileSink::Enabled(const logsink::Meta&) {
  return config_.initialized() && !*config_.flags.disableLogToDisk && !config_.logToStderr();
}

Emitted FileSink::Emit(const logsink::Meta& meta, std::string_view line) {
  const Severity sev = meta.Severity;
  // Severities index the file array, so one outside the range must be turned away before the lock
  // and the loop.
  if (sev < logsink::kInfo || sev > logsink::kFatal) {
    return {0, Error::New("log: no log file for " + sev.String())};
  }
  std::lock_guard lock(mu);
  // After success each slot from info up to sev is filled, so the loop below dereferences without
  // a check.
  if (Error e = createMissingFiles(sev)) return {0, e};
  Error first;
  for (int s = sev.value; s >= logsink::kInfo.value; --s) {
    Emitted written = file[s]->Write(line);
    if (written.err && !first) first = written.err;
  }
  if (sev.value > *config_.flags.logbuflevel) {
    Severity request = sev;  // dropped when a request is already pending
    // The deadline is the present moment, so a full queue does not hold up the caller, who still
    // owns mu.
    platform::SendOr(flushChan, request, {}, platform::Clock::now());
  }
  return {int64_t(line.size()), first};
}

Error FileSink::createMissingFiles(Severity sev) {
  // Slots are filled from info upwards, so a filled slot means that the lower ones are filled too.
  if (file[sev.value]) return Error();
  // One clock reading serves all files made in this call, which gives them the same time stamp.
  const ZonedTime now = config_.now();
  for (int8_t s = logsink::kInfo.value; s <= sev.value; ++s) {
    if (file[s]) continue;
    auto writer = std::make_unique<SyncBuffer>(*this, Severity{s});
    if (Error e = writer->rotateFile(now)) return e;
    // The slot is set only after rotateFile succeeds, so the next message tries a failed severity
    // again.
    file[s] = std::move(writer);
  }
  return Error();
}

Error FileSink::flush(Severity threshold) {
  Error first;
  std::vector<FlushSyncWriter*> flushed;  // writers live as long as the sink
  {
    std::lock_guard lock(mu);
    for (int s = logsink::kFatal.value; s >= threshold.value && s >= 0; --s) {
      if (!file[s]) continue;
      Error e = file[s]->Flush();
      if (e && !first) first = e;
      flushed.push_back(file[s].get());
    }
  }
  for (FlushSyncWriter* writer : flushed) {
    Error e = writer->Sync();
    if (e && !first) first = e;
  }
  return first;
}

Result<File> FileSink::Create(std::string_view tag, const ZonedTime& t,
                              const std::string& directory) {
  if (!config_.initialized()) return Error::New("log: Create called before tavrel.Init");
  if (!directory.empty()) {
    Result<File> file = createInDir(directory, tag, t);
    if (!file.ok()) return file.error().Wrap("log: cannot create log");
    return file;
  }
  const std::vector<std::string>& dirs = createLogDirs();
  if (dirs.empty()) return Error::New("log: no log dirs");
  Error last;
  for (const std::string& dir : dirs) {
    Result<File> file = createInDir(dir, tag, t);
    if (file.ok()) return file;
    last = file.error();
  }
  return last.Wrap("log: cannot create log");
}

Result<File> FileSink::createInDir(const std::string& directory, std::string_view tag,
                                   const ZonedTime& t) {
  const LogName name = logName(config_, tag, t);
  const std::string path = join(directory, name.file);
  // O_EXCL makes an existing file of the same name an error, so an earlier log is neither
  // truncated nor mixed with this one.
  Result<File> file = platform::os::OpenFile(path, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (!file.ok()) return file.error();
  // This link sits beside the file and needs only its name; the one in logLink may be elsewhere
  // and gets the path.
  replaceLink(join(directory, name.link), name.file);
  if (const std::string& linkDir = *config_.flags.logLink; !linkDir.empty()) {
    replaceLink(join(linkDir, name.link), path);
  }
  return file;
}

const std::vector<std::string>& FileSink::createLogDirs() {
  std::call_once(logDirsOnce_, [this] {
    std::vector<std::string> values{*config_.flags.logDir};
    for (const char* name : {"TEST_TMPDIR", "TMPDIR", "TMP"}) {
      values.push_back(config_.getenv(name).value_or(""));
    }
    values.insert(values.end(), config_.fixedDirs.begin(), config_.fixedDirs.end());
    for (std::string& value : values) {
      if (value.empty()) continue;
      if (value.front() != '/') {
        Result<std::string> cwd = config_.workingDir();
        // A relative candidate is dropped when there is no working directory to resolve it
        // against; absolute ones are kept as given.
        if (!cwd.ok()) continue;
        value = lexicallyClean(join(*cwd, value));
      }
      logDirs_.push_back(std::move(value));
    }
  });
  return logDirs_;
}

void FileSink::flushDaemon() {
  const auto interval = config_.flushInterval;
  auto tick = platform::Clock::now() + interval;
  for (;;) {
    auto got = platform::ReceiveOr(flushChan, {&stop_}, tick);
    using Got = decltype(got);
    if (got.kind == Got::kSignal || got.kind == Got::kEnd) return;
    if (got.kind == Got::kItem) {
      // A request leaves tick unchanged, so frequent requests do not postpone the periodic flush
      // of all files.
      static_cast<void>(flush(*got.item));
      continue;
    }
    static_cast<void>(flush(logsink::kInfo));
    tick += interval;
    // With a 30 s interval, a tick due at 100 and a flush that ends at 175, the next tick would be
    // 130, so it becomes 205 instead of firing in a burst.
    if (tick < platform::Clock::now()) tick = platform::Clock::now() + interval;  // ticks missed
  }
}

}  // namespace tavrel::base::log::internal
