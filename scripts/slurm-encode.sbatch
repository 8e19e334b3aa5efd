#!/usr/bin/env bash
# The job script of scripts/slurm-encode, which submits it three ways on a job directory DIR that
# every node sees (DIR/job holds the job's settings, written by slurm-encode):
#   sbatch --array=0-3 ... slurm-encode.sbatch encode DIR
#       task k encodes part k (frames k*per to k*per+per-1) into DIR/part-k.EXT: first into a
#       temporary name beside it, renamed when the encoder succeeded, so a part under its own name
#       is always whole. Its browser is its own (the encoder starts one per run) and so is its
#       TMPDIR, a directory of the task's own on the node, under the job's (OVK_SLURM_TMP, else
#       SLURM_TMPDIR, else TMPDIR, else /tmp: ovk-JOB/k.XXXXXX), removed when the task ends.
#   sbatch --dependency=afterok:ARRAY ... slurm-encode.sbatch join DIR
#       joins the parts into OUT, then removes them (unless OVK_SLURM_KEEP was 1).
#   sbatch --dependency=afternotok:ARRAY ... slurm-encode.sbatch report DIR
#       runs when a task failed: one line for each missing part, status 1.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 encode|join|report DIR" >&2; exit 2; }
mode=$1 dir=$2
# shellcheck source=/dev/null
source "$dir/job"
say() { echo "slurm-encode: $*" >&2; }
now() { date +%s.%N; }
range() { # range K: FIRST and COUNT of part K
  local first=$(($1 * per))
  echo "$first $((first + per <= frames ? per : frames - first))"
}

case $mode in
  encode)
    k=${SLURM_ARRAY_TASK_ID:?not an array task}
    read -r first count < <(range "$k")
    job=${SLURM_ARRAY_JOB_ID:-${SLURM_JOB_ID:-0}}
    say "part $k (frames $first:$count) on ${SLURMD_NODENAME:-$(hostname -s)}, task ${job}_$k, started $(now)"
    # The browser's singleton socket lives in TMPDIR and a socket's path is short: the encoder
    # takes a TMPDIR of at most 41 characters, so a longer one is made under /tmp instead.
    base=${tmp_base:-${SLURM_TMPDIR:-${TMPDIR:-/tmp}}}
    jobtmp=$base/ovk-$job
    if [ $((${#jobtmp} + ${#k} + 8)) -gt 41 ]; then
      say "part $k: $base is too long a TMPDIR for the browser; using /tmp"
      jobtmp=/tmp/ovk-$job
    fi
    tmp=
    for try in 1 2 3 4 5; do # another task of the job on this node may remove jobtmp meanwhile
      mkdir -p -m 0700 "$jobtmp" && tmp=$(mktemp -d "$jobtmp/$k.XXXXXX" 2>/dev/null) && break
      sleep 0.1
    done
    [ -n "$tmp" ] || { say "part $k: cannot make a temporary directory under $jobtmp"; exit 1; }
    part=$dir/part-$k.$ext
    partial=$dir/.part-$k.${SLURM_JOB_ID:-$$}.$ext
    cleanup() {
      rm -rf "$tmp" "$partial"
      rmdir "$jobtmp" 2>/dev/null || true
    }
    trap cleanup EXIT
    trap 'exit 143' TERM
    status=0
    TMPDIR=$tmp "$encoder" "${args[@]}" -q -y --frames "$first:$count" -o "$partial" "$input" ||
      status=$?
    if [ $status -ne 0 ]; then
      say "part $k (frames $first:$count) failed: ovk_encoder ended with status $status"
      exit $status
    fi
    mv -f "$partial" "$part"
    say "part $k (frames $first:$count) done $(now): $part"
    ;;

  join)
    files=()
    for ((k = 0; k < nparts; k++)); do files+=("$dir/part-$k.$ext"); done
    say "joining $nparts parts into $out, started $(now)"
    yes=()
    [ "$overwrite" -eq 0 ] || yes=(-y)
    "$encoder" join "${yes[@]}" -o "$out" "${files[@]}"
    [ "$keep" = 1 ] || rm -f "${files[@]}"
    say "joined $nparts parts ($frames frames) into $out $(now)"
    ;;

  report)
    bad=0
    for ((k = 0; k < nparts; k++)); do
      [ -f "$dir/part-$k.$ext" ] && continue
      read -r first count < <(range "$k")
      log=$dir/logs/part-$k.out
      # The encoder's own line, else the last line that says what went wrong (also Slurm's).
      why=$(grep -m 1 '^ovk_encoder:' "$log" 2>/dev/null ||
        grep -i 'fail\|error\|killed\|cancelled\|oom' "$log" 2>/dev/null | tail -n 1 || true)
      echo "slurm-encode: part $k (frames $first:$count) failed${why:+: $why} (log $log)"
      bad=1
    done
    [ $bad -eq 1 ] || echo "slurm-encode: a task failed but every part is there"
    echo "slurm-encode: $out not joined; run slurm-encode again with the same arguments to encode the missing parts"
    exit 1
    ;;
  *)
    echo "usage: $0 encode|join|report DIR" >&2
    exit 2
    ;;
esac
