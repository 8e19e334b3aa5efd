// The report procedure behind CoverReport, with its state, for tests that need a fresh first
// report; and the whole-file lock it takes.
//
// A Reporter is used by one thread at a time.
#ifndef TAVREL_BUILDSUPPORT_COVERDATA_INTERNAL_REPORT_H_
#define TAVREL_BUILDSUPPORT_COVERDATA_INTERNAL_REPORT_H_

#include <map>
#include <optional>
#include <string>

#include "buildsupport/coverdata/coverdata.h"
#include "platform/error.h"
#include "platform/os/file.h"

namespace tavrel::buildsupport::coverdata::internal {

using Files = std::map<std::string, FileInfo>;

// Takes an exclusive advisory lock on the whole file, waiting until it is granted:
// "lock(<fd>) failed: <system error>" on failure.
[[nodiscard]] platform::Error lockOut(const platform::os::File& f);
// The lock itself, and its release; the errno value on failure, 0 on success.
int lockFile(int fd);
int unlockFile(int fd);

class Reporter {
 public:
  // Reports files to the file that TAVREL_COVERAGE_FILE names (see CoverReport). Ends the
  // process with status 1 after one line on standard error when the file cannot be opened,
  // locked, unlocked or closed.
  void defaultReport(const Files& files);

 private:
  void writeFile(const std::string& name, const FileInfo& info);
  void obtainOutput();
  void finish();

  std::optional<platform::os::File> coverOut;  // open only during a report
  std::string pending;                         // records not yet written to coverOut
  bool firstReport = true;
};

}  // namespace tavrel::buildsupport::coverdata::internal

#endif  // TAVREL_BUILDSUPPORT_COVERDATA_INTERNAL_REPORT_H_
