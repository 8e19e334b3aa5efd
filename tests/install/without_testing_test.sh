#!/bin/sh
# With -DBUILD_TESTING=OFF the project configures without GoogleTest and Google Benchmark (a
# search for either would fail here), the program is the one executable, and no test library is
# built. Usage: without_testing_test.sh SOURCE_DIR
set -eu
root=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake -S "$root" -B "$tmp/build" -G Ninja --no-warn-unused-cli -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
targets=$(ninja -C "$tmp/build" -t targets all)
executables=$(echo "$targets" | sed -n 's/: CXX_EXECUTABLE_LINKER.*//p')
test "$executables" = encoder/ovk_encoder ||
  { echo "executables other than the program: $executables" >&2; exit 1; }
if echo "$targets" | sed -n 's/: CXX_STATIC_LIBRARY_LINKER.*//p' | grep -E 'test|bench'; then
  echo "test libraries are built" >&2
  exit 1
fi
