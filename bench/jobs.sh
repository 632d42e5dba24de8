#!/usr/bin/env bash
# Batch rendering: 20 songs with --jobs 1 and with --jobs N (default 2), side
# by side, interleaved runs; prints the median wall times, the ratio of each
# round's pair (median and spread), the machine's load while it ran, and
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

one=() many=() ratios=()
load_before=$(cut -d' ' -f1 /proc/loadavg)
for ((run = 1; run <= RUNS; run++)); do
  a="$(wall 1 "$WORK/one")"
  b="$(wall "$JOBS" "$WORK/many")"
  one+=("$a") many+=("$b")
  ratios+=("$(awk -v a="$b" -v b="$a" 'BEGIN { printf "%.3f", a / b }')")
done
load_after=$(cut -d' ' -f1 /proc/loadavg)
t1=$(printf '%s\n' "${one[@]}" | median)
tn=$(printf '%s\n' "${many[@]}" | median)
ratio=$(printf '%s\n' "${ratios[@]}" | median)
low=$(printf '%s\n' "${ratios[@]}" | sort -g | head -1)
high=$(printf '%s\n' "${ratios[@]}" | sort -g | tail -1)
same=yes
diff -r "$WORK/one" "$WORK/many" >/dev/null || same=no
printf '%d songs, %d cores, load %s before and %s after: --jobs 1 %.3f s, --jobs %d %.3f s (medians of %d); ratio %.2f [%.2f..%.2f]; files identical: %s\n' \
  20 "$(nproc)" "$load_before" "$load_after" "$t1" "$JOBS" "$tn" "$RUNS" "$ratio" "$low" "$high" "$same"
