#!/usr/bin/env bash
# scripts/slurm-encode on a real Slurm: a cluster of this machine alone (tests/slurm/cluster.sh:
# munged, slurmctld and slurmd as this test's own processes, everything under one temporary
# directory, loopback only), 300 frames of 320x240 in 4 parts:
#   1. into WebM, and 2. into MP4: the joined file is byte for byte the join of the same parts
#      encoded one after another by one process;
#   3. a task that fails (the frames of its part not there yet when it runs) fails the join: the
#      join job is cancelled, the report job fails with a line naming the part, OUT is not written;
#   4. the rerun after the frames are there encodes only that part and joins the same file as 1.
# The cluster has two nodes, two slurmd on this machine (slurmd -N, a port each) of 2 CPUs each:
# the four tasks of a CPU each spread over both. Each task's TMPDIR is gone afterwards, as are the
# parts' temporary files.
# Usage: slurm_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
encoder=$build/encoder/ovk_encoder
[ -x "$encoder" ] || { echo "FAIL: no encoder at $encoder" >&2; exit 1; }
# Another test may be installing packages at the same time (the package manager's lock): retry.
for try in 1 2 3 4 5 6; do
  "$src/scripts/install-deps" slurm-wlm munge && break
  [ $try -lt 6 ] || { echo "FAIL: scripts/install-deps slurm-wlm munge failed" >&2; exit 1; }
  sleep 20
done

# A short path: munged's socket and the tasks' TMPDIR (41 characters at most) live under it.
t=$(mktemp -d /tmp/ovks.XXXXXX)
# shellcheck source=tests/slurm/cluster.sh
source "$src/tests/slurm/cluster.sh"
cleanup() {
  cluster_stop
  rm -rf "$t"
}
trap cleanup EXIT
trap "exit 143" TERM INT HUP # a timeout's signal stops the daemons too
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# run CMD...: runs it, prints the command and its output when it fails.
run() {
  local status=0
  "$@" >"$t/run.out" 2>&1 || status=$?
  if [ $status -ne 0 ]; then
    echo "FAIL: status $status from: $*" >&2
    cat "$t/run.out" >&2
    exit 1
  fi
}

shared=$t/shared # the file system every node sees; one node here
mkdir -p "$shared/frames" "$t/aside" "$t/nt" "$t/ref"
run ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 300 \
  "$shared/frames/f%03d.png"

# The reference: the same parts, one process after another, joined the same way.
for ext in webm mp4; do
  files=()
  for k in 0 1 2 3; do
    run "$encoder" -j 2 -q -y --frames $((k * 75)):75 -o "$t/ref/part-$k.$ext" "$shared/frames"
    files+=("$t/ref/part-$k.$ext")
  done
  run "$encoder" join -o "$t/ref/out.$ext" "${files[@]}"
done

CLUSTER_NODES=2 CLUSTER_NODE_CPUS=2 cluster_start "$t/cluster" || fail "the cluster did not start"

export OVK_ENCODER=$encoder
# Small frames: a CPU and 512 MB a task, two tasks on each node at once.
export OVK_SLURM_CPUS=1 OVK_SLURM_MEM=512 OVK_SLURM_TMP=$t/nt
unset OVK_ARGS OVK_SLURM_ARGS OVK_SLURM_DIR OVK_SLURM_KEEP

no_leftovers() {
  local left
  left=$(find "$t/nt" -mindepth 1 | head -n 5)
  [ -z "$left" ] || fail "a task's TMPDIR is left: $left"
  left=$(find "$shared" -name '.part-*' | head -n 5)
  [ -z "$left" ] || fail "a part's temporary file is left: $left"
}

# job_state ID: the state of a job that the controller still holds.
job_state() { scontrol show job "$1" | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p' | head -n 1; }

# 1 and 2: WebM and MP4.
for ext in webm mp4; do
  echo "case: 300 frames in 4 parts into $ext" >&2
  start=$(date +%s.%N)
  run timeout 600 "$src/scripts/slurm-encode" --wait "$shared/frames" "$shared/out.$ext" 4
  grep -q 'encoding 4 of them (parts 0,1,2,3' "$t/run.out" || { cat "$t/run.out" >&2; fail "not 4 parts"; }
  cmp "$t/ref/out.$ext" "$shared/out.$ext" ||
    fail "$shared/out.$ext differs from the one-process join $t/ref/out.$ext"
  [ -z "$(find "$shared/out.$ext.parts" -name 'part-*.'"$ext")" ] || fail "parts left after the join"
  no_leftovers
  nodes=$(sed -n 's/.* on \([^ ,]*\), task .*/\1/p' "$shared/out.$ext.parts"/logs/part-*.out | sort -u)
  [ "$(wc -l <<<"$nodes")" -eq 2 ] || fail "the tasks ran on $(echo $nodes), not on both nodes"
  echo "ok: $ext, byte for byte, tasks on $(echo $nodes), $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }') s" >&2
done

# 3: part 3's frames are not there when its task runs. The jobs are held at submission (the frames
# are counted then), the frames moved aside, and the jobs released.
echo "case: a failed task" >&2
dir=$shared/out.parts
out=$shared/out.webm
rm -f "$out"
OVK_SLURM_ARGS=--hold OVK_SLURM_KEEP=1 OVK_SLURM_DIR=$dir \
  run timeout 120 "$src/scripts/slurm-encode" "$shared/frames" "$out" 4
join=$(tail -n 1 "$t/run.out")
[[ $join =~ ^[0-9]+$ ]] || { cat "$t/run.out" >&2; fail "no join job id"; }
for ((i = 226; i <= 300; i++)); do mv "$shared/frames/f$i.png" "$t/aside/"; done
mapfile -t held < <(squeue -h -t PENDING -o %A)
[ ${#held[@]} -ge 3 ] || fail "expected the array, join and report jobs held, got ${held[*]}"
run scontrol release "$(IFS=,; echo "${held[*]}")"
cluster_wait_gone 600 "${held[@]}" || fail "the jobs did not end within 600 s"
[ "$(job_state "$join")" = CANCELLED ] || fail "join job $join is $(job_state "$join"), not CANCELLED"
[ ! -e "$out" ] || fail "$out was written"
want="slurm-encode: part 3 (frames 225:75) failed: ovk_encoder: frames 225:75: the input has only 225 frames"
grep -qF "$want" "$dir/logs/failed.out" || {
  cat "$dir/logs/failed.out" >&2
  fail "the report does not say: $want"
}
for k in 0 1 2; do [ -f "$dir/part-$k.webm" ] || fail "part $k missing"; done
[ ! -e "$dir/part-3.webm" ] || fail "part 3 is there"
no_leftovers
echo "ok: $(head -n 1 "$dir/logs/failed.out")" >&2

# 4: the frames are back; the rerun encodes part 3 alone and joins the same file as case 1.
echo "case: the rerun" >&2
mv "$t/aside/"*.png "$shared/frames/"
before=$(stat -c '%n %i %Y' "$dir"/part-{0,1,2}.webm "$dir"/logs/part-{0,1,2}.out)
OVK_SLURM_KEEP=1 OVK_SLURM_DIR=$dir run timeout 600 "$src/scripts/slurm-encode" --wait \
  "$shared/frames" "$out" 4
grep -q 'encoding 1 of them (parts 3,' "$t/run.out" || { cat "$t/run.out" >&2; fail "not part 3 alone"; }
after=$(stat -c '%n %i %Y' "$dir"/part-{0,1,2}.webm "$dir"/logs/part-{0,1,2}.out)
[ "$before" = "$after" ] || fail "parts 0 to 2 were touched: before $before, after $after"
array=$(sed -n 's/^jobs=\([0-9]*\),.*/\1/p' "$dir/job")
tasks=$(scontrol show job "$array" | sed -n 's/.*ArrayTaskId=\([0-9]*\).*/\1/p' | sort -u | tr '\n' ' ')
[ "$tasks" = "3 " ] || fail "array $array ran tasks '$tasks', not 3 alone"
cmp "$t/ref/out.webm" "$out" || fail "$out differs from the one-process join $t/ref/out.webm"
no_leftovers
echo "ok: rerun encoded part 3 alone; the joined file is byte for byte the reference" >&2
echo "slurm test: 4 passed, 0 failed" >&2
