# Sourced by the install tests: strict mode, a temporary directory $tmp removed at the exit
# whatever happens, a line naming the command that failed, and quiet, which runs a command with
# its output kept back and shown, after the command, only when it fails.
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'echo "$0:$LINENO: $BASH_COMMAND: status $?" >&2' ERR
quiet() {
  local status=0
  "$@" >"$tmp/quiet.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$* (status $status) said:" >&2
    cat "$tmp/quiet.log" >&2
  fi
  return "$status"
}

# Checks that the install under prefix holds the program, its gzipped man page and its
# documentation, and nothing else, and that the installed program runs.
check_installed() {
  local prefix=$1 installed
  installed=$(cd "$prefix" && find . -type f | sort)
  test "$installed" = "./bin/ovk_encoder
./share/doc/ovk-encoder/changelog.gz
./share/doc/ovk-encoder/copyright
./share/lintian/overrides/ovk-encoder
./share/man/man1/ovk_encoder.1.gz" || { echo "installed: $installed" >&2; return 1; }
  "$prefix/bin/ovk_encoder" --version | grep -q '^ovk_encoder .'
}
