#include "buildsupport/coverdata/coverdata.h"

#include <mutex>

#include "buildsupport/coverdata/internal/report.h"

namespace tavrel::buildsupport::coverdata {

namespace {

// The report lock, which also guards the registry.
std::mutex& reportMu() {
  static std::mutex mu;
  return mu;
}

internal::Files& coverFiles() {  // guarded by reportMu()
  static internal::Files files;
  return files;
}

internal::Reporter& reporter() {  // guarded by reportMu()
  static internal::Reporter r;
  return r;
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
