#!/usr/bin/env bash
# The sound device output in real time, through a private sound server with a
# null sink (scripts/sound_server.sh):
#  - CPU used while playing: user + system seconds over the song's length, for
#    the Beethoven movement at 44100 Hz (SONG= to choose another; it plays in
#    real time, so this takes the song's length);
#  - start-up latency: from the program's start to the first non-silent
#    sample at the sink, for the demo song, as the sink's recording shows it
#    (median of RUNS runs).
#
#   bench/device_play.sh                # builds the release binary if needed
#   QUAVELIN=path/to/quavelin RUNS=7 SKIP_CPU=1 bench/device_play.sh
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_common.sh"
RUNS="${RUNS:-5}"
SONG="${SONG:-$ROOT/bench/data/beethoven_sym5_mvt1.mid}"
DEMO="$DATA/joplin_maple_leaf_rag.mid"

bench_program
source "$ROOT/scripts/sound_server.sh"
start_sound_server
BENCH_AT_EXIT=stop_sound_server
now_ns() { date +%s%N; }

# The index of the first frame with a nonzero sample in a raw 16-bit stereo file.
first_sound_frame() {
  od -An -v -td2 -w4 "$1" | awk '$1 != 0 || $2 != 0 { print NR - 1; exit }'
}

# Start-up latency, one run: frames recorded before the start are taken from
# the recording's size at that moment; parec's own delay is the same for both
# ends, so it cancels.
latency_ms() {
  local recording="$WORK/latency.raw"
  parec -d "$SOUND_SINK.monitor" --raw --format=s16le --rate=44100 --channels=2 \
    --latency-msec=5 >"$recording" &
  local recorder=$!
  until [ -s "$recording" ]; do sleep 0.01; done
  sleep 0.2
  local before
  before=$(stat -c %s "$recording")
  "$BIN" -L "$DATA" -idq -Od -s 44100 "$DEMO" >/dev/null 2>&1 &
  local player=$!
  sleep 2
  kill "$player" 2>/dev/null || true
  wait "$player" 2>/dev/null || true
  kill "$recorder"
  wait "$recorder" 2>/dev/null || true
  local first
  first=$(first_sound_frame "$recording")
  awk -v f="$first" -v b="$before" 'BEGIN { printf "%.0f", (f - b / 4) * 1000 / 44100 }'
}

# The demo song's own silence before its first sound, from a WAVE render.
"$BIN" -L "$DATA" -idq -Ow -s 44100 -o "$WORK/demo.wav" "$DEMO" >/dev/null 2>&1
lead_ms=$(tail -c +45 "$WORK/demo.wav" | head -c 400000 >"$WORK/lead.raw"; \
  awk -v f="$(first_sound_frame "$WORK/lead.raw")" 'BEGIN { printf "%.1f", f * 1000 / 44100 }')

latencies=()
for ((run = 1; run <= RUNS; run++)); do latencies+=("$(latency_ms)"); done
printf 'Start-up latency, demo song: %s ms (median of %d: %s; the song itself begins with %s ms of silence)\n' \
  "$(printf '%s\n' "${latencies[@]}" | median)" "$RUNS" "${latencies[*]}" "$lead_ms"

if [ "${SKIP_CPU:-0}" != 1 ]; then
  start=$(now_ns)
  /usr/bin/time -f '%U %S' -o "$WORK/time.txt" "$BIN" -L "$DATA" -idq -Od -s 44100 "$SONG" >/dev/null 2>&1
  end=$(now_ns)
  read -r user system <"$WORK/time.txt"
  awk -v u="$user" -v s="$system" -v a="$start" -v b="$end" -v name="$(basename "$SONG")" 'BEGIN {
    wall = (b - a) / 1e9
    printf "Playing %s: %.1f s wall, %.2f s user + %.2f s system = %.2f%% of one core\n", name, wall, u, s, 100 * (u + s) / wall
  }'
fi
