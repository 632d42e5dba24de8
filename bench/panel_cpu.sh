#!/usr/bin/env bash
# CPU used while a song plays on the tests' sound server, with the control panel
# open (under a virtual X display) and with the console interface, over the same
# stretch of the song. Prints user+system seconds per second of playing.
source "$(dirname "$0")/../scripts/common.sh"
source "$ROOT/scripts/sound_server.sh"
SECONDS_PLAYED="${1:-30}"
SONG="$ROOT/bench/data/beethoven_sym5_mvt1.mid"
start_sound_server
trap stop_sound_server EXIT

# CPU seconds (user + system) of a process and its threads so far.
cpu_seconds() {
  awk -v tick="$(getconf CLK_TCK)" '{print ($14 + $15) / tick}' "/proc/$1/stat"
}

measure() {  # label, command...
  local label=$1
  shift
  "$@" >/dev/null 2>&1 &
  local pid=$!
  sleep 3  # start-up and instrument loading are not part of the figure
  local before
  before=$(cpu_seconds "$pid")
  sleep "$SECONDS_PLAYED"
  local after
  after=$(cpu_seconds "$pid")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v a="$after" -v b="$before" -v s="$SECONDS_PLAYED" -v l="$label" \
    'BEGIN {printf "%-22s %.2f%% of one core\n", l, 100 * (a - b) / s}'
}

cd "$ROOT/data"
measure "console (-id)" "$BUILD/quavelin" -id "$SONG"
xvfb-run -a -s "-screen 0 1024x768x24" bash -c "$(declare -f cpu_seconds measure)
  SECONDS_PLAYED=$SECONDS_PLAYED
  measure 'control panel' '$BUILD/tests/panel_preview' '$SONG' '$SONG'"
