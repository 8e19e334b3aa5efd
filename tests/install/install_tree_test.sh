#!/usr/bin/env bash
# cmake --install puts the program and its man page under the prefix, and the installed program
# runs. Usage: install_tree_test.sh BUILD_DIR
. "$(dirname "$0")/common.sh"
build=$1
quiet cmake --install "$build" --prefix "$tmp/prefix"
test "$(cd "$tmp/prefix" && find . -type f | sort)" = "./bin/ovk_encoder
./share/man/man1/ovk_encoder.1"
"$tmp/prefix/bin/ovk_encoder" --version | grep -q '^ovk_encoder .'
man=$tmp/prefix/share/man/man1/ovk_encoder.1
grep -q '^\.TH OVK_ENCODER "1"' "$man"
for section in SYNOPSIS DESCRIPTION OPTIONS EXAMPLES ENVIRONMENT; do
  grep -q "^\.SH $section" "$man" || { echo "no $section section in the man page" >&2; exit 1; }
done
grep -q 'frame\\-rate' "$man"
