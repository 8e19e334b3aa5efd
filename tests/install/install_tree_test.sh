#!/usr/bin/env bash
# cmake --install puts the program, its gzipped man page and its documentation under the prefix,
# and the installed program runs. Usage: install_tree_test.sh BUILD_DIR
. "$(dirname "$0")/common.sh"
build=$1
quiet cmake --install "$build" --prefix "$tmp/prefix"
check_installed "$tmp/prefix"
man=$tmp/man.1
gzip -dc "$tmp/prefix/share/man/man1/ovk_encoder.1.gz" >"$man"
grep -q '^\.TH OVK_ENCODER "1"' "$man"
for section in SYNOPSIS DESCRIPTION OPTIONS EXAMPLES ENVIRONMENT; do
  grep -q "^\.SH $section" "$man" || { echo "no $section section in the man page" >&2; exit 1; }
done
grep -q 'frame\\-rate' "$man"
# man shows the gzipped page (where man is installed).
if command -v man >/dev/null; then
  man -l "$tmp/prefix/share/man/man1/ovk_encoder.1.gz" 2>/dev/null | grep -q -- '--frame-rate' ||
    { echo "man cannot show the installed man page" >&2; exit 1; }
fi
