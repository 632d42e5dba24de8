#!/usr/bin/env bash
# Live playing soak: a dense looped performance (eight notes every 100 ms, on
# two sequencers) into quavelin:midi_in under a JACK dummy server at 48000 Hz
# and 256 frames a period, for SECONDS (default 600), with BUSY processes
# spinning (default 2: both cores busy). Prints the program's own count of
# xruns (its -v live line, with its longest process callback against the
# period: a callback far inside its period did not cause them) and the server's,
# and what the process thread cost: its CPU time per cycle (its thread CPU
# clock) and share of a core, mean and worst second, and the server's DSP load.
# REALTIME=1 runs the server (and so the clients' process threads) with
# realtime priority, where the system allows it: the busy processes can then
# no longer preempt a cycle, and the xruns left are the ones the work causes.
#
#   bench/live_soak.sh                  # uses the default build
#   SECONDS_TO_RUN=60 BUSY=0 bench/live_soak.sh
#   REALTIME=1 bench/live_soak.sh
#   CONTROL=1 REALTIME=1 bench/live_soak.sh   # the same without Quavelin: the
#                                             # server's own xruns here
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_common.sh"
bench_program default
RUN_FOR="${SECONDS_TO_RUN:-600}"
BUSY="${BUSY:-2}"
SERVER="soak$$"
pids=()
stop_children() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
BENCH_AT_EXIT=stop_children

priority=(--no-realtime)
[ "${REALTIME:-0}" = 1 ] && priority=(--realtime -P 70)
jackd "${priority[@]}" -n "$SERVER" -d dummy -r 48000 -p 256 >"$WORK/jackd.log" 2>&1 &
pids+=($!)
export JACK_DEFAULT_SERVER="$SERVER"
jack_wait -w -t 10 >/dev/null
control="${CONTROL:-0}"
if [ "$control" != 1 ]; then
  "$BIN" -L "$ROOT/data" -idv --live jack -Oj -s 48000 >"$WORK/quavelin.log" 2>&1 &
  quavelin=$!
  pids+=("$quavelin")
  for ((i = 0; i < 50; i++)); do jack_lsp 2>/dev/null | grep -q '^quavelin:midi_in$' && break; sleep 0.1; done
fi
# name, loop length, then (start, note, length) triples
jack_midiseq seq_a 4800 0 60 2000 600 64 2000 1200 67 2000 1800 72 2000 2400 48 2000 3000 55 2000 3600 76 2000 4200 79 2000 >/dev/null 2>&1 &
pids+=($!)
jack_midiseq seq_b 7200 0 36 3000 900 43 3000 1800 50 3000 2700 62 3000 3600 69 3000 4500 74 3000 5400 81 3000 6300 84 3000 >/dev/null 2>&1 &
pids+=($!)
sleep 1
if [ "$control" != 1 ]; then
  jack_connect seq_a:out quavelin:midi_in
  jack_connect seq_b:out quavelin:midi_in
fi
for ((i = 0; i < BUSY; i++)); do
  sh -c 'while :; do :; done' &
  pids+=($!)
done
sleep "$RUN_FOR"
if [ "$control" = 1 ]; then
  echo "${RUN_FOR} s, ${BUSY} busy processes, ${priority[*]}, no Quavelin: server xrun reports: $(grep -ci 'xrun' "$WORK/jackd.log" || true)"
  exit 0
fi
kill -INT "$quavelin"
wait "$quavelin" || true
grep "^Live:" "$WORK/quavelin.log" | tail -${SHOW_LINES:-0} >&2 || true
live_line=$(grep '^Live:' "$WORK/quavelin.log" | tail -1 || true)
server_xruns=$(grep -ci 'xrun' "$WORK/jackd.log" || true)
echo "${RUN_FOR} s, ${BUSY} busy processes, ${priority[*]}: last live line: ${live_line:-none}; server xrun reports: ${server_xruns}"
# Over the status lines (one a second) of the performance, from the first
# second with events to the last (the start's port connections and the stop
# are outside): the xruns, the process thread's CPU a cycle and share of a
# core (mean, worst second), the DSP load (mean, worst).
grep '^Live:' "$WORK/quavelin.log" | awk '
  $2 > 0 {
    for (i = 1; i <= NF; i++) {
      if ($i == "xruns,") xruns = $(i - 1)
      if ($i == "thread") cpu = $(i + 1)
      if ($i == "core),") share = substr($(i - 3), 2)
      if ($i == "load") load = $(i + 1)
    }
    sub("%", "", share); sub("%", "", load); cpu += 0; share += 0; load += 0
    if (n == 0) first = xruns
    n++; cpu_sum += cpu; share_sum += share; load_sum += load
    if (cpu > cpu_max) cpu_max = cpu
    if (share > share_max) share_max = share
    if (load > load_max) load_max = load }
  END { if (n == 0) exit
    printf "over %d s of playing: %d xruns; process thread %.0f us CPU a cycle (worst second %.0f) of a 5333 us period, %.2f%% of a core (worst %.2f%%); DSP load %.1f%% (worst %.1f%%)\n",
      n, xruns - first, cpu_sum / n, cpu_max, share_sum / n, share_max, load_sum / n, load_max }'
