/*
 * Builds a record of a program start and sends it from a detached thread, to a daemon or to
 * syslog. Init fills a Log on the calling thread and passes it to SyslogOnStart, which tries the
 * daemon only for hosts under a configured suffix. Otherwise, or when the daemon fails, it writes
 * to syslog if the marker file is old enough. Failures to send are dropped without a report, and
 * the done signal is closed on both the disabled and the sending path.
 */
#include "base/toollog/toollog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/build/build.h"
#include "base/flag/flag.h"
#include "base/toollog/internal/toollog.h"
#include "platform/defer.h"
#include "platform/os/file.h"
#include "platform/os/process.h"
#include "platform/guarded.h"
#include "platform/text/format.h"

namespace tavrel::base::toollog {

namespace {

using platform::Quote;
using platform::Sprintf;

// The package's state is never destroyed: the record is sent on a background thread that may
// still run while the process exits.
struct State {
  bool* syslogOnStart = nullptr;  // the flag; set by Start
  std::mutex mu;
  internal::Settings settings;  // guarded by mu
  platform::Signal done;        // startupRecordDone
};

State& state() {
  static auto* s = new State;
  return *s;
}

bool endsWithAny(const std::string& text, const std::vector<std::string>& suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](const std::string& s) { return text.ends_with(s); });
}

// Opens the marker write-only, creating and truncating it, so that its time is now.
void touch(const std::string& path) {
  platform::Result<platform::os::File> f =
      platform::os::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A failed open is ignored: the marker keeps its old age or stays absent, so the next start
  // tries to send again.
  if (f.ok()) static_cast<void>(f->Close());
}

}  // namespace

void StartUp() {
  static bool started = false;  // start-up is single-threaded
  if (started) return;
  started = true;
  flag::StartUp();
  state().syslogOnStart = flag::Bool("syslog_on_start", true,
                                     "syslog() on program start-up.  We collect these logs to "
                                     "identify used (vs obsolete) binaries");
}

Log Entry(std::vector<std::string> argv) {
  Log log;
  char host[256];
  if (gethostname(host, sizeof host) == 0) {
    // A name that was cut to fit may arrive without its terminator.
    host[sizeof host - 1] = '\0';
    log.HostName = host;
  }
  log.Language = kLanguage;
  log.Argv = std::move(argv);
  log.LogTimestamp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  log.Uid = static_cast<int32_t>(getuid());
  log.LogPath = build::Stamped().buildTarget;
  log.BuildTimestamp = build::Time().time_since_epoch().count();
  log.Version = std::to_string(build::CL());
  log.Os = "LINUX_OS";
  log.ToolType = "cmdline";
  const char* term = std::getenv("TERM_PROGRAM");
  log.TermProgram = term != nullptr ? term : "";
  return log;
}

void Init() {
  if (!internal::SyslogOnStartEnabled()) {
    internal::signalStartupRecordDone();
    return;
  }
  // Entry runs here, before the thread starts, so the worker has a complete record of its own.
  std::thread(platform::Guarded([log = Entry(platform::os::ProgramArguments())] {
    SyslogOnStart(log);
  })).detach();
}

// Joins the fields with spaces and leaves out an empty Username or TermProgram. With withArgv, the
// arguments a and b add argv: "a" argv: "b", one pair for each argument.
std::string Message(const Log& log, bool withArgv) {
  std::string text = Sprintf(
      "host_name: %q language: %q log_timestamp: %d uid: %d log_path: %q build_timestamp: %d "
      "version: %q logger: %q os: %s tool_type: %q",
      log.HostName, log.Language, log.LogTimestamp, log.Uid, log.LogPath, log.BuildTimestamp,
      log.Version, "syslog_" + log.Language, log.Os, log.ToolType);
  if (!log.Username.empty()) text += " username: " + Quote(log.Username);
  if (!log.TermProgram.empty()) text += " term_program: " + Quote(log.TermProgram);
  if (withArgv) {
    text += " ";
    for (size_t i = 0; i < log.Argv.size(); ++i) {
      text += (i > 0 ? " argv: " : "argv: ") + Quote(log.Argv[i]);
    }
  }
  for (const MetaDataEntry& m : log.MetaData) {
    text += Sprintf(" meta_data < key: %q value: %q >", m.Key, m.Value);
  }
  return text;
}

void SyslogOnStart(const Log& log) {
  // The way out: the socket closes, the marker is touched, completion is signalled, in this order
  // (the reverse of the guards' declarations).
  platform::Defer done([] { internal::signalStartupRecordDone(); });
  const internal::Settings s = internal::settings();
  // An empty suffix list matches no host, so the default settings go straight to syslog. An Error
  // tests true on failure: a daemon that took the record ends the attempt here, and an error falls
  // through to syslog.
  if (endsWithAny(log.HostName, s.corporateDomains) && !internal::logWithMurfe(log)) return;
  const auto [ok, marker] = internal::shouldLog(log.LogPath, s.markerParent);
  if (!ok) return;
  // Set up before the socket is tried, so the marker is touched even when no syslog socket
  // connects, and the next try then waits 24 hours.
  platform::Defer touchMarker([&marker] { touch(marker); });
  std::optional<platform::os::UnixConn> conn = internal::openSyslog();
  if (!conn) return;
  conn->SetWriteDeadline(std::chrono::system_clock::now() + internal::kWriteTimeout);
  static_cast<void>(conn->Write(internal::syslogMessage(log)));
}

namespace internal {

bool SyslogOnStartEnabled() {
  // Makes sure the flag pointer is set before it is read; repeated calls do nothing.
  StartUp();
  return *state().syslogOnStart;
}

Settings settings() {
  std::lock_guard lock(state().mu);
  return state().settings;
}

void SetSettingsForTest(Settings s) {
  std::lock_guard lock(state().mu);
  state().settings = std::move(s);
}

const platform::Signal& startupRecordDone() { return state().done; }

// Closing is the once-only latch: a second close does nothing.
void signalStartupRecordDone() { state().done.Close(); }

std::string syslogMessage(const Log& log) {
  // The priority is the facility times 8 plus the severity: 4 * 8 + 6 = 38.
  return Sprintf("<%d>%sToolLogProto pelkin_tag=quirrel_inittavrel %s", 38, "",
                 Message(log, false));
}

platform::Error logWithMurfe(const Log& log) {
  platform::Result<platform::os::UnixConn> conn =
      platform::os::DialUnix("unix", settings().murfeAddress);
  if (!conn.ok()) return conn.error();
  platform::Result<platform::os::PeerCredentials> peer = conn->Peer();
  if (!peer.ok()) return peer.error();
  // Checked before anything is written, since a name in the abstract namespace has no file
  // permissions that limit who may hold it.
  if (peer->uid != 0 && peer->uid != getuid()) {
    return platform::Error::New(
        Sprintf("murfe socket held by uid %d, neither root nor this user", peer->uid));
  }
  conn->SetWriteDeadline(std::chrono::system_clock::now() + kWriteTimeout);
  const std::string text = Message(log, true);
  platform::Result<size_t> n = conn->Write(text);
  if (!n.ok()) return n.error();
  if (*n < text.size())
    return platform::Error::New(Sprintf("wrote only %d out of %d", *n, text.size()));
  return platform::Error();
}

std::optional<platform::os::UnixConn> openSyslog() {
  const std::vector<std::string> paths = settings().syslogPaths;
  // The socket type is the outer loop: both default paths are tried as datagram before either is
  // tried as stream, which makes six dials at most.
  for (const char* network : {"unixgram", "unix", "unixpacket"}) {
    for (const std::string& path : paths) {
      platform::Result<platform::os::UnixConn> conn = platform::os::DialUnix(network, path);
      if (conn.ok()) return std::move(*conn);
    }
  }
  return std::nullopt;
}

std::pair<bool, std::string> shouldLog(const std::string& logPath, const std::string& dir) {
  const uid_t uid = getuid();
  const std::string d = dir + "/" + Sprintf("inittavrel_syslog_dir.%d", uid);
  if (platform::os::MkdirAll(d, 0700)) return {false, ""};
  struct stat st;
  // lstat does not follow a symbolic link, so a link at d fails the directory test even when it
  // leads to a proper directory.
  if (lstat(d.c_str(), &st) != 0 || st.st_uid != uid || !S_ISDIR(st.st_mode) ||
      (st.st_mode & 0777) != 0700) {
    return {false, ""};
  }
  std::string name = logPath;
  // A slash would name a subdirectory; after both replacements a/b.c becomes a_b_c.
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '.', '_');
  const std::string marker = d + "/" + name;
  const auto dayAgo = std::chrono::system_clock::now() - std::chrono::hours(24);
  // A marker that cannot be examined, such as a missing one, counts as due. One touched 23 hours
  // ago holds the record back, one touched 25 hours ago lets it go. Touching it is left to the
  // caller.
  if (lstat(marker.c_str(), &st) == 0 &&
      std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                            std::chrono::nanoseconds(st.st_mtim.tv_nsec)) >
          dayAgo) {  // sent in the last 24 hours
    return {false, ""};
  }
  return {true, marker};
}

}  // namespace internal

}  // namespace tavrel::base::toollog
