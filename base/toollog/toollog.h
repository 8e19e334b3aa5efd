// The start-up usage record: one short record about the program's start, sent to the machine's
// local log collection at most once a day per user and program, so that the tools' owners can
// tell which command-line tools are still in use.
//
// The record goes through the local syslog socket; on the organisation's own hosts (none in this
// deployment) it goes first to the local log-collection daemon over an abstract Unix socket. It
// is best effort: no failure is reported. SyslogOnStart runs on a background thread of its own;
// Message is a pure function, safe from any thread.
#ifndef TAVREL_BASE_TOOLLOG_TOOLLOG_H_
#define TAVREL_BASE_TOOLLOG_TOOLLOG_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::base::toollog {

struct MetaDataEntry {
  std::string Key;
  std::string Value;
};

// One record.
struct Log {
  std::string HostName;           // empty when it cannot be read
  std::string Language;           // the tool's language, "cpp"
  std::vector<std::string> Argv;  // the command line, program name first
  int64_t LogTimestamp = 0;       // Unix seconds
  int32_t Uid = 0;                // real user id
  std::string Username;           // left empty
  std::string LogPath;            // the build target
  int64_t BuildTimestamp = 0;     // Unix seconds
  std::string Version;            // the changelist, in decimal
  std::string Os;                 // "LINUX_OS"
  std::string ToolType;           // "cmdline"
  std::string TermProgram;        // TERM_PROGRAM; empty when unset
  std::vector<MetaDataEntry> MetaData;
};

// The short name of the language the program is written in, in Language and in the logger name.
inline constexpr char kLanguage[] = "cpp";

// A new record of this program's start with the command line argv: host name, user id, the
// build's target, time and changelist, TERM_PROGRAM.
Log Entry(std::vector<std::string> argv);

// The record's text: `host_name: "..." language: "..." log_timestamp: N uid: N log_path: "..."
// build_timestamp: N version: "..." logger: "syslog_<language>" os: X tool_type: "..."`, then
// username and term_program when set, the command line when withArgv, and the metadata. Texts
// are quoted as platform::Quote does. No newline at the end.
std::string Message(const Log& log, bool withArgv);

// The package's start-up: declares the flag syslog_on_start (default true), which decides
// whether the record is sent. Runs base/flag's start-up first; later calls do nothing.
void StartUp();

// The init function: when syslog_on_start is true, starts SyslogOnStart on a background thread
// with this program's record and returns at once; otherwise only signals completion.
void Init();

// Sends log (see the file comment): to the daemon on an organisation host, otherwise, or when
// the daemon is not reachable, to syslog unless the per-user marker says that was done in the
// last 24 hours. Touches the marker after a syslog attempt and signals completion at the end.
void SyslogOnStart(const Log& log);

}  // namespace tavrel::base::toollog

#endif  // TAVREL_BASE_TOOLLOG_TOOLLOG_H_
