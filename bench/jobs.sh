#!/usr/bin/env bash
# Batch rendering: 20 songs with --jobs 1 and with --jobs N (default 2), side
# by side, interleaved runs; prints the median wall times, their ratio, and
# whether every output file is byte-identical between the two.
#
#   bench/jobs.sh                 # builds the release binary if needed
#   QUAVELIN=path/to/quavelin RUNS=5 JOBS=2 bench/jobs.sh
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_common.sh"
RUNS="${RUNS:-5}"
JOBS="${JOBS:-2}"
bench_program
bench_needs_patches jobs
# Twenty songs of different lengths: the benchmark and test songs, repeated
# under their own names so that each has a file of its own.
SOURCES=("$ROOT"/bench/data/*.mid "$ROOT"/tests/data/gm_freedoom_*.mid
         "$ROOT"/tests/data/smf_c_major_scale.mid "$ROOT"/tests/data/smf_gm_percussion_all.mid
         "$ROOT"/tests/data/smf_tempo_changes_small.mid)
mkdir -p "$WORK/songs" "$WORK/one" "$WORK/many"
for ((i = 0; i < 20; i++)); do
  ln -s "${SOURCES[i % ${#SOURCES[@]}]}" "$WORK/songs/song$(printf %02d "$i").mid"
done

wall() {
  local start end
  start=$(date +%s.%N)
  "$BIN" -L "$DATA" -id -Ow -s 44100 --jobs "$1" -o "$2" "$WORK"/songs/*.mid >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

one=() many=()
for ((run = 1; run <= RUNS; run++)); do
  one+=("$(wall 1 "$WORK/one")")
  many+=("$(wall "$JOBS" "$WORK/many")")
done
t1=$(printf '%s\n' "${one[@]}" | median)
tn=$(printf '%s\n' "${many[@]}" | median)
same=yes
diff -r "$WORK/one" "$WORK/many" >/dev/null || same=no
printf '%d songs on %d cores: --jobs 1 %.3f s, --jobs %d %.3f s, ratio %.2f (median of %d); files identical: %s\n' \
  20 "$(nproc)" "$t1" "$JOBS" "$tn" "$(awk -v a="$tn" -v b="$t1" 'BEGIN { print a / b }')" "$RUNS" "$same"
