// The usage record's inner steps, and the places it touches on the machine, which tests point at
// sockets and directories of their own so that they never reach /dev/log or /tmp.
//
// All functions are safe to call from any thread; a record being sent keeps the settings it
// started with.
#ifndef TAVREL_BASE_TOOLLOG_INTERNAL_TOOLLOG_H_
#define TAVREL_BASE_TOOLLOG_INTERNAL_TOOLLOG_H_

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/toollog/toollog.h"
#include "platform/error.h"
#include "platform/os/socket.h"
#include "platform/sync/chan.h"

namespace tavrel::base::toollog::internal {

struct Settings {
  std::vector<std::string> syslogPaths = {"/dev/log", "/var/run/syslog"};
  std::string murfeAddress = "@tavrel-toollogger-murfe";  // "@": the abstract namespace
  std::string markerParent = "/tmp";  // where the per-user marker directory is made
  // Host-name suffixes of the organisation's own hosts: none in this deployment.
  std::vector<std::string> corporateDomains;
};

// The settings in force, and a way to replace them.
Settings settings();
void SetSettingsForTest(Settings s);

// Whether the record is to be sent: the value of syslog_on_start.
bool SyslogOnStartEnabled();

// The write deadline on both record sockets.
inline constexpr std::chrono::seconds kWriteTimeout{1};

// Closed once the start-up record attempt is over.
const platform::Signal& startupRecordDone();
void signalStartupRecordDone();

// The syslog datagram: priority 38 (security/authorisation, informational), then the record
// without the command line.
std::string syslogMessage(const Log& log);

// Sends the record with the command line to the daemon: the dial's or the write's error, or
// "wrote only %d out of %d". A daemon socket held by a user other than root or this user is
// refused, since the record carries the command line.
platform::Error logWithMurfe(const Log& log);

// The first syslog socket that connects: datagram, stream, then sequenced-packet, each at every
// path; nullopt when none does.
std::optional<platform::os::UnixConn> openSyslog();

// Whether to send today, and the marker's path: false when the per-user directory below dir
// cannot be made or is not a directory of this user's with mode 0700 exactly, or when the
// program's marker was touched less than 24 hours ago.
std::pair<bool, std::string> shouldLog(const std::string& logPath, const std::string& dir);

}  // namespace tavrel::base::toollog::internal

#endif  // TAVREL_BASE_TOOLLOG_INTERNAL_TOOLLOG_H_
