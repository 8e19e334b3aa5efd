#!/usr/bin/env bash
# With -DBUILD_TESTING=OFF the project configures without GoogleTest and Google Benchmark (a
# search for either would fail here), the program is the one executable, and nothing of the tests
# (test sources, fixtures, test data, tests/, bench/) is compiled. Building the program alone, as
# scripts/demo does (TARGETS=ovk_encoder), makes everything that cmake --install puts in place:
# the program, its man page and its documentation.
# Usage: without_testing_test.sh SOURCE_DIR
. "$(dirname "$0")/common.sh"
root=$1
quiet cmake -S "$root" -B "$tmp/build" -G Ninja --no-warn-unused-cli -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
targets=$(ninja -C "$tmp/build" -t targets all)
executables=$(echo "$targets" | sed -n 's/: CXX_EXECUTABLE_LINKER.*//p')
test "$executables" = encoder/ovk_encoder ||
  { echo "executables other than the program: $executables" >&2; exit 1; }
if echo "$targets" | sed -n 's/: CXX_COMPILER.*//p' |
    grep -E '/testdata/|_(test|bench|fixture)\.cc\.o$|^(tests|bench)/'; then
  echo "test code is compiled" >&2
  exit 1
fi
quiet cmake --build "$tmp/build" --target ovk_encoder
quiet cmake --install "$tmp/build" --prefix "$tmp/prefix"
check_installed "$tmp/prefix"
gzip -dc "$tmp/prefix/share/man/man1/ovk_encoder.1.gz" | grep -q '^\.SH OPTIONS'
