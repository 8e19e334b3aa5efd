#!/usr/bin/env bash
# The Slurm array job beside one process and the GNU parallel recipe, on this machine: FRAMES
# frames (default 1200) of SIZE (default 1920x1080, ffmpeg's testsrc2) in PARTS parts (default 4)
# into WebM, REPEATS rounds (default 3), the ways interleaved in each round:
#   one process       ovk_encoder -o OUT INPUT (its default encoders)
#   GNU parallel      scripts/split-encode-join INPUT OUT PARTS, OVK_ARGS="-j 2"
#   Slurm, 4 CPUs     scripts/slurm-encode --wait INPUT OUT PARTS, the default request per task
#   Slurm, 3 CPUs     the same with OVK_SLURM_CPUS=3, so that every part of 4 fits on 15 cores
# The cluster is tests/slurm/cluster.sh's: this machine alone, started and stopped here. Wall
# times are from the command's start to the joined file (for Slurm: counting, submission,
# scheduling, the tasks, the join job, and the wait's 0.2 s polls); the scheduler's overhead is a
# task's start (its own clock) less the submission, for the tasks that found CPUs free, and the
# join job's start less the last part's end. Prints medians, ranges and the load (uptime).
# Usage: bench/slurm_encode.sh [BUILD_DIR]   (default build/; needs scripts/install-deps
# slurm-wlm munge)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
encoder=$build/encoder/ovk_encoder
frames=${FRAMES:-1200} size=${SIZE:-1920x1080} parts=${PARTS:-4} repeats=${REPEATS:-3}
[ -x "$encoder" ] || { echo "no encoder at $encoder (build it first)" >&2; exit 1; }
"$root/scripts/install-deps" slurm-wlm munge

t=$(mktemp -d /tmp/ovkb.XXXXXX)
# shellcheck source=tests/slurm/cluster.sh
source "$root/tests/slurm/cluster.sh"
cleanup() {
  cluster_stop
  rm -rf "$t"
}
trap cleanup EXIT
trap "exit 143" TERM INT HUP # a timeout's signal stops the daemons too
mkdir -p "$t/shared" "$t/nt"
echo "making $frames frames of $size" >&2
ffmpeg -v error -f lavfi -i "testsrc2=size=$size:rate=30" -frames:v "$frames" -c:v png \
  -f image2pipe - >"$t/shared/frames.png"
cluster_start "$t/cluster"
export OVK_ENCODER=$encoder OVK_SLURM_TMP=$t/nt
unset OVK_ARGS OVK_SLURM_ARGS OVK_SLURM_DIR OVK_SLURM_KEEP OVK_SLURM_CPUS OVK_SLURM_MEM

now() { date +%s.%N; }
results=$t/results  # lines: way seconds load
overheads=$t/overheads # lines: way kind seconds
timed() { # timed WAY CMD...: runs CMD, records its wall time and the load before it
  local way=$1 start end load
  shift
  load=$(awk '{ print $1 }' /proc/loadavg)
  start=$(now)
  if ! "$@" >"$t/cmd.out" 2>&1; then
    echo "failed: $*" >&2
    cat "$t/cmd.out" >&2
    exit 1
  fi
  end=$(now)
  echo "$way $(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }') $load" >>"$results"
  echo "  $way: $(tail -n 1 "$results" | cut -d' ' -f2) s (load $load)" >&2
}
slurm_overheads() { # slurm_overheads WAY DIR: submission to task start, last part to join start
  local way=$1 dir=$2
  local submitted
  submitted=$(cat "$dir/logs/submitted")
  sed -n 's/.* started \([0-9.]*\)$/\1/p' "$dir"/logs/part-*.out | sort -n |
    awk -v s="$submitted" -v w="$way" -v p="$parts" -v c="${3:-4}" -v n="$(nproc)" '
      # Only the tasks that found CPUs free at once: the first floor(cores / cpus) to start.
      NR <= int(n / c) { printf "%s task %.2f\n", w, $1 - s }' >>"$overheads"
  local last join
  last=$(sed -n 's/.* done \([0-9.]*\): .*/\1/p' "$dir"/logs/part-*.out | sort -n | tail -n 1)
  join=$(sed -n 's/.* started \([0-9.]*\)$/\1/p' "$dir/logs/join.out")
  awk -v l="$last" -v j="$join" -v w="$way" 'BEGIN { printf "%s join %.2f\n", w, j - l }' >>"$overheads"
}

for ((r = 1; r <= repeats; r++)); do
  echo "round $r of $repeats ($(uptime))" >&2
  timed "one-process" "$encoder" -q -y -o "$t/shared/one.webm" "$t/shared/frames.png"
  OVK_ARGS="-j 2" OVK_ENCODER=$encoder timed "gnu-parallel" \
    "$root/scripts/split-encode-join" "$t/shared/frames.png" "$t/shared/par-$r.webm" "$parts"
  OVK_SLURM_DIR=$t/shared/s4 timed "slurm-4cpu" \
    "$root/scripts/slurm-encode" --wait -y "$t/shared/frames.png" "$t/shared/s4.webm" "$parts"
  slurm_overheads slurm-4cpu "$t/shared/s4" 4
  OVK_SLURM_CPUS=3 OVK_SLURM_DIR=$t/shared/s3 timed "slurm-3cpu" \
    "$root/scripts/slurm-encode" --wait -y "$t/shared/frames.png" "$t/shared/s3.webm" "$parts"
  slurm_overheads slurm-3cpu "$t/shared/s3" 3
  rm -f "$t/shared"/*.webm
done

stats() { # lines of numbers on standard input: median min max count
  sort -n | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f %.2f %.2f %d\n", m, v[1], v[NR], NR }'
}
echo
echo "$frames frames of $size in $parts parts into WebM, $repeats interleaved rounds, $(nproc) cores"
printf '%-13s %9s %17s %s\n' way "median s" "range s" "load (1 min) at the starts"
for way in one-process gnu-parallel slurm-4cpu slurm-3cpu; do
  read -r m lo hi _ < <(awk -v w="$way" '$1 == w { print $2 }' "$results" | stats)
  loads=$(awk -v w="$way" '$1 == w { printf "%s ", $3 }' "$results")
  printf '%-13s %9s %17s %s\n' "$way" "$m" "$lo-$hi" "$loads"
done
echo
echo "scheduler overhead (s): submission to task start (tasks that found CPUs free), last part's end to join start"
printf '%-13s %-6s %9s %17s %s\n' way what median range count
for way in slurm-4cpu slurm-3cpu; do
  for kind in task join; do
    read -r m lo hi n < <(awk -v w="$way" -v k="$kind" '$1 == w && $2 == k { print $3 }' "$overheads" | stats)
    printf '%-13s %-6s %9s %17s %s\n' "$way" "$kind" "$m" "$lo-$hi" "$n"
  done
done
echo "load now: $(uptime)"
