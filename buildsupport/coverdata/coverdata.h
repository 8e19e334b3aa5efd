// Line-coverage counters of instrumented source files, and the report that appends them to a
// shared file in the source-file and line-data records of the LCOV trace-file format.
//
// A coverage-instrumented build registers each source file's blocks and counters; its code
// increments the counters from any thread while CoverReport may run. CoverReport appends to the
// file that TAVREL_COVERAGE_FILE names, under an exclusive advisory lock on the whole file, so
// that several processes can add to one report; within the process one report runs at a time.
// Each counter is exchanged with 0 as it is reported, so every increment counts in exactly one
// report. Failing to open, lock, unlock or close the file ends the process with status 1. All
// functions are safe to call from any thread.
#ifndef TAVREL_BUILDSUPPORT_COVERDATA_COVERDATA_H_
#define TAVREL_BUILDSUPPORT_COVERDATA_COVERDATA_H_

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

namespace tavrel::buildsupport::coverdata {

// The environment variable that names the report file; unset or empty: no report.
inline constexpr char kCoverageFileEnv[] = "TAVREL_COVERAGE_FILE";

// One counted block of code. The report uses Line0 and Line1 only.
struct Block {
  uint32_t Line0 = 0;  // first line
  uint32_t Line1 = 0;  // last line
  uint16_t col0 = 0, col1 = 0;
  uint16_t stmts = 0;  // statement count
};

// The counters of one source file, one per block. The arrays belong to the instrumented code and
// must live as long as the process.
struct FileInfo {
  std::span<std::atomic<uint32_t>> Counters;
  std::span<const Block> Blocks;  // parallel to Counters
};

// Adds the source file name with its counters to the registry. Registering a name again
// replaces its entry.
void RegisterFile(std::string name, FileInfo info);

// Appends the registered counters to the report file: "SF:<name>" before each reported file,
// then "DA:<line>,<count>" for every line of every reported block. The first report carries
// every block; later ones only the blocks that ran since the previous report. Opens no file
// when nothing is registered or TAVREL_COVERAGE_FILE is unset or empty.
void CoverReport();

}  // namespace tavrel::buildsupport::coverdata

#endif  // TAVREL_BUILDSUPPORT_COVERDATA_COVERDATA_H_
