#include "buildsupport/coverdata/coverdata.h"

#include <mutex>

#include "buildsupport/coverdata/internal/report.h"

namespace tavrel::buildsupport::coverdata {

namespace {

// Never destroyed: the report runs at exit, on a worker thread, while the main thread is already
// destroying static objects.

// The report lock, which also guards the registry.
std::mutex& reportMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

internal::Files& coverFiles() {  // guarded by reportMu()
  static auto* files = new internal::Files;
  return *files;
}

internal::Reporter& reporter() {  // guarded by reportMu()
  static auto* r = new internal::Reporter;
  return *r;
}

}  // namespace

void RegisterFile(std::string name, FileInfo info) {
  std::lock_guard lock(reportMu());
  coverFiles()[std::move(name)] = info;
}

void CoverReport() {
  std::lock_guard lock(reportMu());
  reporter().defaultReport(coverFiles());
}

}  // namespace tavrel::buildsupport::coverdata
