#!/usr/bin/env bash
# scripts/package makes a Debian package that holds the program, its gzipped man page, the
# copyright file and the changelog, depends on the browser and the shared libraries the program
# links, says what the program makes, carries the program's own version, and passes lintian
# without an error (lintian is installed through scripts/install-deps where the test may install,
# as root; elsewhere without it, that check is left out and said so). Unpacked, the program runs.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR
. "$(dirname "$0")/common.sh"
root=$1
build=$2
deb=$(BUILD_DIR=$build "$root/scripts/package" --no-build "$tmp/out")
test -f "$deb"
dpkg-deb -x "$deb" "$tmp/root"
"$tmp/root/usr/bin/ovk_encoder" --version | grep -q '^ovk_encoder .'
for file in usr/share/man/man1/ovk_encoder.1.gz usr/share/doc/ovk-encoder/copyright \
    usr/share/doc/ovk-encoder/changelog.gz; do
  test -s "$tmp/root/$file" || { echo "the package lacks $file" >&2; exit 1; }
done
test "$(dpkg-deb -f "$deb" Package)" = ovk-encoder
depends=$(dpkg-deb -f "$deb" Depends)
for needed in chromium libc6 libstdc++6; do
  echo "$depends" | tr ',' '\n' | grep -q "^ *$needed\( \|$\)" ||
    { echo "Depends lacks $needed: $depends" >&2; exit 1; }
done
# The description names every codec and container.
description=$(dpkg-deb -f "$deb" Description)
for made in WebM VP9 VP8 AV1 MP4 H.264; do
  echo "$description" | grep -qF "$made" ||
    { echo "Description lacks $made: $description" >&2; exit 1; }
done
# One version: the package's is the program's git description, and the changelog's entry is the
# package's.
version=$(dpkg-deb -f "$deb" Version)
described=$("$tmp/root/usr/bin/ovk_encoder" --version | sed 's/^ovk_encoder //; s/-dirty$//')
if [[ $described =~ -g([0-9a-f]+)$ ]]; then
  want=g${BASH_REMATCH[1]}  # commits after a tag
elif [[ $described =~ ^v?([0-9]+\.[0-9A-Za-z.]*)$ ]]; then
  want=${BASH_REMATCH[1]}  # a tag
else
  want=g$described  # no tag: the commit's hash
fi
case $version in
  *"$want"*) ;;
  *) echo "version $version is not that of ovk_encoder --version ($described)" >&2; exit 1 ;;
esac
gzip -dc "$tmp/root/usr/share/doc/ovk-encoder/changelog.gz" | head -n 1 |
  grep -qF "ovk-encoder ($version) " ||
  { echo "the changelog's entry is not version $version" >&2; exit 1; }
if ! command -v lintian >/dev/null && [ "$(id -u)" -eq 0 ]; then
  quiet "$root/scripts/install-deps" lintian
fi
if command -v lintian >/dev/null; then
  # Its own temporary files (databases of ELF data) stay in the test's directory.
  mkdir "$tmp/lintian-tmp"
  TMPDIR="$tmp/lintian-tmp" lintian --tag-display-limit 0 "$deb" >"$tmp/lintian" 2>&1 || true
  if grep '^E:' "$tmp/lintian"; then
    echo "lintian reports errors in $deb" >&2
    exit 1
  fi
else
  echo "lintian is not installed and cannot be installed here; its check is left out" >&2
fi
