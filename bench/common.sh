# Shell functions that the benchmark scripts share. Sourced after setting helper to
# bench/encoder_vs_ffmpeg.py.
# shellcheck shell=bash disable=SC2154  # helper is set by the script that sources this

# spread VALUE... (words, or one string of them) prints "median [minimum-maximum]" of the values;
# median VALUE... the median.
spread() {
  local values
  read -ra values <<<"$*"
  python3 "$helper" stats "${values[@]}" | awk '{ printf "%.2f [%.2f-%.2f]", $1, $2, $3 }'
}
median() { spread "$@" | cut -d' ' -f1; }

# at_size TARGET_BYTES BITRATE RUN... prints "bitrate size" of the run whose output is nearest to
# TARGET_BYTES, where RUN... BITRATE encodes at BITRATE and prints its output's size in bytes:
# from BITRATE, corrected by the miss until the size is within 5% (at most 6 runs: ffmpeg's rate
# control undershoots on easy content).
at_size() {
  local target=$1 bitrate=$2 best="" try size
  shift 2
  for ((try = 0; try < 6; try++)); do
    size=$("$@" "$bitrate")
    best=$(awk -v b="$bitrate" -v s="$size" -v t="$target" -v best="$best" 'BEGIN {
      split(best, k, " "); miss = (s > t ? s / t : t / s)
      if (best == "" || miss < (k[2] > t ? k[2] / t : t / k[2])) print b, s; else print best }')
    awk -v s="$size" -v t="$target" 'BEGIN { exit !(s > 0 && s <= 1.05 * t && s >= 0.95 * t) }' &&
      break
    [ "$size" -gt 0 ] || break
    bitrate=$(awk -v b="$bitrate" -v s="$size" -v t="$target" 'BEGIN { printf "%d", b * t / s }')
  done
  echo "$best"
}
