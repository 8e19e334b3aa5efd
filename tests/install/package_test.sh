#!/usr/bin/env bash
# scripts/package makes a Debian package that holds the program and its man page and depends on
# the browser and the shared libraries the program links; unpacked, the program runs.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR
. "$(dirname "$0")/common.sh"
root=$1
build=$2
deb=$(BUILD_DIR=$build "$root/scripts/package" --no-build "$tmp/out")
test -f "$deb"
dpkg-deb -x "$deb" "$tmp/root"
"$tmp/root/usr/bin/ovk_encoder" --version | grep -q '^ovk_encoder .'
test -s "$tmp/root/usr/share/man/man1/ovk_encoder.1"
test "$(dpkg-deb -f "$deb" Package)" = ovk-encoder
depends=$(dpkg-deb -f "$deb" Depends)
for needed in chromium libc6 libstdc++6; do
  echo "$depends" | tr ',' '\n' | grep -q "^ *$needed\( \|$\)" ||
    { echo "Depends lacks $needed: $depends" >&2; exit 1; }
done
