// Cost of joining parts without re-encoding, beside a plain copy of the same bytes.
//
// A set of parts of JOIN_BENCH_MIB MiB in all (1024 by default) is written once with the WebM
// writer: real VP9 frames of 1920x1080 (60 frames of ffmpeg's noise-laden test pattern, a key
// frame every 30, encoded once by libvpx) repeated at increasing frame times, split into the
// benchmark's number of parts, each starting with a key frame. Each iteration then runs, one
// after the other and first in turns, the join (this program started again with --join, so that
// its peak memory is the join's own) and `cat` of the parts into one file: the least a join can
// cost. "synced" pushes each output to the disk before its clock stops (fsync; `sync FILE`
// after cat). The parts are read from the page cache in both. Counters: MB/s of parts read, the
// join's time over cat's, and the join's peak resident set.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "encoder/join/join.h"
#include "encoder/media/fd_output.h"
#include "encoder/webm/file_frames.h"
#include "encoder/webm/writer.h"
#include "platform/os/file.h"
#include "platform/text/format.h"
#include "tests/support/die.h"
#include "tests/support/media.h"

namespace tavrel {
namespace {

using encoder::webm::WebMFrame;
using encoder::webm::WebMHeader;
using platform::Error;

constexpr int kSourceFrames = 60;
const encoder::media::FrameRate kRate{30, 1};

struct Source {
  WebMHeader header;
  std::vector<std::string> payloads;
  std::vector<bool> keys;
};

Source encodeSource(const std::string& dir) {
  const std::string path = dir + "/source.webm";
  if (testsupport::CommandOutput(platform::Sprintf(
          "ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -vf noise=alls=30:allf=t "
          "-frames:v %d -c:v libvpx-vp9 -b:v 40M -g 30 -keyint_min 30 -deadline realtime "
          "-cpu-used 8 '%s' && echo ok",
          kSourceFrames, path)) != "ok\n") {
    testsupport::Die("encode the source", Error::New("ffmpeg failed"));
  }
  Source source;
  platform::os::File file = platform::os::OpenFile(path, O_RDONLY).value();
  const Error err = encoder::webm::ReadWebMFile(
      file.fd(), encoder::webm::Payloads::kRead,
      {.header = [&](const WebMHeader& h) { return source.header = h, Error(); },
       .frame =
           [&](const WebMFrame& f) {
             source.payloads.emplace_back(f.payload);
             source.keys.push_back(f.key);
             return Error();
           }});
  if (err) testsupport::Die("read the source", err);
  return source;
}

struct PartSet {
  std::vector<std::string> paths;
  uint64_t bytes = 0;
};

// Writes parts of the source's frames repeated, frame i of the whole at kRate's time of i.
PartSet writeParts(const Source& source, const std::string& dir, int parts, uint64_t totalBytes) {
  uint64_t cycleBytes = 0;
  for (const std::string& p : source.payloads) cycleBytes += p.size();
  const int64_t cyclesPerPart =
      std::max<int64_t>(1, static_cast<int64_t>(totalBytes / cycleBytes) / parts);
  WebMHeader header = source.header;
  header.defaultDurationNs = kRate.PeriodNs();
  PartSet set;
  int64_t frame = 0;
  for (int k = 0; k < parts; ++k) {
    set.paths.push_back(platform::Sprintf("%s/part%d.webm", dir, k));
    platform::os::File file =
        platform::os::OpenFile(set.paths.back(), O_WRONLY | O_CREAT | O_TRUNC, 0644).value();
    encoder::media::FdOutput out(file.fd());
    encoder::webm::WebMWriter writer = encoder::webm::WebMWriter::Start(out, header).value();
    for (int64_t c = 0; c < cyclesPerPart; ++c) {
      for (size_t i = 0; i < source.payloads.size(); ++i, ++frame) {
        const Error err =
            writer.Write({kRate.FrameTimeMs(frame), source.keys[i], source.payloads[i], {}});
        if (err) testsupport::Die("write a part", err);
      }
    }
    if (Error err = writer.Finish(kRate.DurationMs(frame))) testsupport::Die("write a part", err);
    set.bytes += writer.BytesWritten();
  }
  return set;
}

struct Bench {
  platform::os::TempDir dir =
      platform::os::TempDir::Make(platform::os::DefaultTempDir(), "join_bench.").value();
  uint64_t totalBytes = 0;
  Source source;
};

// Made once; its directory is removed at the exit.
Bench& bench() {
  static Bench b = [] {
    Bench b;
    const char* mib = std::getenv("JOIN_BENCH_MIB");
    b.totalBytes = static_cast<uint64_t>(mib != nullptr ? std::atoll(mib) : 1024) << 20;
    b.source = encodeSource(b.dir.path());
    return b;
  }();
  return b;
}

struct Run {
  double seconds = 0;
  int64_t peakKiB = 0;
};

// Runs argv to its end; a status other than 0 ends the benchmark.
Run run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Run r{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
        usage.ru_maxrss};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    testsupport::Die(argv[0], Error::New(platform::Sprintf("status %d", status)));
  }
  return r;
}

void Join(benchmark::State& state) {
  Bench& b = bench();
  const int parts = static_cast<int>(state.range(0));
  const bool synced = state.range(1) != 0;
  const PartSet set = writeParts(b.source, b.dir.path(), parts, b.totalBytes);
  const std::string joined = b.dir.path() + "/joined.webm";
  const std::string copied = b.dir.path() + "/copied.webm";
  std::vector<std::string> join = {"/proc/self/exe", "--join", synced ? "sync" : "nosync", joined};
  std::string cat = "cat";
  for (const std::string& p : set.paths) {
    join.push_back(p);
    cat += " '" + p + "'";
  }
  cat += " > '" + copied + "'" + (synced ? " && sync '" + copied + "'" : "");
  double joinSeconds = 0;
  double catSeconds = 0;
  int64_t peakKiB = 0;
  bool joinFirst = true;  // the order alternates, so that neither is always the first
  for (auto _ : state) {
    if (!joinFirst) catSeconds += run({"sh", "-c", cat}).seconds;
    const Run j = run({join});
    joinSeconds += j.seconds;
    peakKiB = std::max(peakKiB, j.peakKiB);
    if (joinFirst) catSeconds += run({"sh", "-c", cat}).seconds;
    joinFirst = !joinFirst;
  }
  const double mb = static_cast<double>(set.bytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["parts_MB"] = static_cast<double>(set.bytes) / 1e6;
  state.counters["join_MBps"] = mb / joinSeconds;
  state.counters["cat_MBps"] = mb / catSeconds;
  state.counters["join/cat"] = joinSeconds / catSeconds;
  state.counters["join_peak_MiB"] = static_cast<double>(peakKiB) / 1024;
  for (const std::string& p : set.paths) (void)platform::os::Remove(p);
  (void)platform::os::Remove(joined);
  (void)platform::os::Remove(copied);
}

BENCHMARK(Join)
    ->ArgsProduct({{4, 16}, {0, 1}})
    ->ArgNames({"parts", "synced"})
    ->Iterations(3)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->ComputeStatistics("min",
                        [](const std::vector<double>& v) {
                          return *std::min_element(v.begin(), v.end());
                        })
    ->ComputeStatistics("max", [](const std::vector<double>& v) {
      return *std::max_element(v.begin(), v.end());
    });

// The join as the benchmark runs it: --join sync|nosync OUT PART...
int joinMain(int argc, char** argv) {
  const std::vector<std::string> parts(argv + 4, argv + argc);
  const std::string out = argv[3];
  if (Error err = encoder::join::JoinPartsToFile(parts, out)) testsupport::Die("join", err);
  if (std::string(argv[2]) == "sync") {
    platform::os::File file = platform::os::OpenFile(out, O_WRONLY).value();
    if (Error err = file.Sync()) testsupport::Die("sync", err);
  }
  return 0;
}

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--join") return tavrel::joinMain(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
