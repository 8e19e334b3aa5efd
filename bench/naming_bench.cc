// Cost of demangling package paths, of naming a caller and of declaring a flag.
//
// The first naming call pays for reading the debug information once; it is measured on its
// own, first, so that the per-call figures after it are those of a warm process. A declaration
// only captures program counters: naming it is left to its first reader.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/demangle/demangle.h"
#include "base/flag/flag.h"
#include "base/importpath/importpath.h"

namespace tavrel::base {
namespace {

// A version-3 name with an escape about every eight bytes, cut to length bytes.
std::string mangledName(size_t length) {
  std::string name = "tavrel3_1";
  while (name.size() < length) name += "base_1pkg_0F";
  name.resize(length);
  if (name.back() == '_') name.back() = 'x';
  return name;
}

void BM_V3Demangle(benchmark::State& state) {
  demangle::StartUp();
  const std::string name = mangledName(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(demangle::V3Demangle(name));
}

// The registry's start-up (its undefok declaration included) and twenty declarations, about
// what the base libraries declare at start-up: nothing here may read the debug information.
void BM_StartUpAndTwentyDeclarations(benchmark::State& state) {
  const std::vector<std::string> names = [] {
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) names.push_back("startup" + std::to_string(i));
    return names;
  }();
  for (auto _ : state) {
    flag::StartUp();
    for (const std::string& name : names) flag::Bool(name, false, "usage");
  }
}

void BM_FirstImportPath(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(importpath::ImportPath(1));
}

void BM_ImportPath(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(importpath::ImportPath(1));
}

constexpr int kDeclarations = 200000;

// Distinct names, so that every declaration is a new flag.
std::vector<std::string> flagNames(const char* prefix) {
  std::vector<std::string> names;
  for (int i = 0; i < kDeclarations; ++i) names.push_back(prefix + std::to_string(i));
  return names;
}

void BM_DeclareFlag(benchmark::State& state) {
  flag::StartUp();
  const std::vector<std::string> names = flagNames("declared");
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(flag::Bool(names[i++], true, "usage"));
}

void BM_DeclareFlagAndReadItsImportPath(benchmark::State& state) {
  flag::StartUp();
  const std::vector<std::string> names = flagNames("named");
  size_t i = 0;
  for (auto _ : state) {
    flag::Bool(names[i], true, "usage");
    benchmark::DoNotOptimize(flag::CommandLine().formal->at(names[i++]).ImportPath.get());
  }
}

BENCHMARK(BM_StartUpAndTwentyDeclarations)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstImportPath)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V3Demangle)->Arg(30)->Arg(200);
BENCHMARK(BM_ImportPath);
BENCHMARK(BM_DeclareFlag)->Iterations(kDeclarations);
BENCHMARK(BM_DeclareFlagAndReadItsImportPath)->Iterations(kDeclarations / 10);

}  // namespace
}  // namespace tavrel::base

BENCHMARK_MAIN();
