#!/usr/bin/env bash
# Live playing through the ALSA device and the tests' sound server: a looped
# performance (a chord of four notes every 100 ms, each held 80 ms) written
# into a FIFO for SECONDS_TO_RUN (default 60) with BUSY processes spinning
# (default 0), at --period 128 and the live default of device buffers (-B
# through EXTRA). Prints the underruns the program counted (its -idv live
# line) over the run, and per second.
#
#   bench/live_device_soak.sh                        # uses the default build
#   SECONDS_TO_RUN=30 BUSY=2 bench/live_device_soak.sh
#   EXTRA="-B 4" bench/live_device_soak.sh
#   QUAVELIN=/other/build/quavelin bench/live_device_soak.sh
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_common.sh"
bench_program default
RUN_FOR="${SECONDS_TO_RUN:-60}"
BUSY="${BUSY:-0}"
source "$ROOT/scripts/sound_server.sh"
pids=()
stop_children() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
BENCH_AT_EXIT="stop_children; stop_sound_server"
start_sound_server

mkfifo "$WORK/keys"
# shellcheck disable=SC2086
"$BIN" -L "$ROOT/data" -idv -s 44100 --period 128 ${EXTRA:-} --live "$WORK/keys" >"$WORK/quavelin.log" 2>&1 &
quavelin=$!
pids+=("$quavelin")
exec 7>"$WORK/keys"
sleep 1  # the device runs, the piano is loaded
for ((i = 0; i < BUSY; i++)); do
  sh -c 'while :; do :; done' 7>&- &
  pids+=($!)
done
end=$((SECONDS + RUN_FOR))
step=0
while [ "$SECONDS" -lt "$end" ]; do
  root=$((48 + step % 24))
  on="" off=""
  for interval in 0 4 7 12; do
    note=$(printf '%02x' $((root + interval)))
    on+="\\x90\\x$note\\x60"
    off+="\\x80\\x$note\\x00"
  done
  printf "$on" >&7
  sleep 0.08
  printf "$off" >&7
  sleep 0.02
  step=$((step + 1))
done
exec 7>&-  # the end of the FIFO stops the program
wait "$quavelin" || true
grep '^Live:' "$WORK/quavelin.log" | awk -v busy="$BUSY" -v extra="${EXTRA:-}" '
  { for (i = 1; i <= NF; i++) if ($i ~ /^xruns/) xruns = $(i - 1)
    if ($2 > 0) { if (n == 0) first = xruns; n++; last = xruns } }
  END { if (n == 0) { print "no playing seen"; exit }
    printf "over %d s of playing (%d busy processes%s): %d underruns, %.2f a second\n",
      n, busy, extra == "" ? "" : ", " extra, last - first, (last - first) / n }'
