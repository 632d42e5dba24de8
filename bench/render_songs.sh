#!/usr/bin/env bash
# Whole-song speed: renders each benchmark song at 44100 Hz, stereo, 16-bit,
# into a WAVE file, and prints its real-time factor (song seconds / wall
# seconds, median of RUNS runs, one core) and peak resident memory.
#
#   bench/render_songs.sh            # builds the release binary if needed
#   QUAVELIN=path/to/quavelin RUNS=7 bench/render_songs.sh
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_common.sh"
SONGS="$ROOT/bench/data"
RUNS="${RUNS:-5}"
bench_program
bench_needs_patches render_songs

# Seconds of audio in a 44100 Hz stereo 16-bit WAVE file (44-byte header).
wave_seconds() {
  local bytes
  bytes=$(stat -c %s "$1")
  awk -v b="$bytes" 'BEGIN { printf "%.3f", (b - 44) / 4 / 44100 }'
}

# bench_song label file options...
bench_song() {
  local label="$1" song="$2"
  shift 2
  local factors=() rss=() seconds=0
  for ((run = 1; run <= RUNS; run++)); do
    local start end
    start=$(date +%s.%N)
    "${PIN[@]}" /usr/bin/time -v -o "$WORK/time.txt" \
      "$BIN" -L "$DATA" -id -Ow -s 44100 -o "$WORK/out.wav" "$@" "$song" >/dev/null 2>"$WORK/err.txt"
    end=$(date +%s.%N)
    seconds=$(wave_seconds "$WORK/out.wav")
    factors+=("$(awk -v s="$seconds" -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", s / (b - a) }')")
    rss+=("$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$WORK/time.txt")")
  done
  printf '%-28s %8.1f s of audio   real-time factor %7.1fx (median of %d: %s)   peak RSS %6.1f MB\n' \
    "$label" "$seconds" "$(printf '%s\n' "${factors[@]}" | median)" "$RUNS" "${factors[*]}" \
    "$(printf '%s\n' "${rss[@]}" | median | awk '{ printf "%.1f", $1 / 1024 }')"
}

bench_song "dense48.mid -p 48" "$SONGS/dense48.mid" -p 48
bench_song "beethoven_sym5_mvt1.mid" "$SONGS/beethoven_sym5_mvt1.mid"
