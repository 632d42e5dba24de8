#!/usr/bin/env bash
# Live playing latency and load, from the live tests' rigs:
#  - JACK dummy server (48000 Hz, 256 frames a period): from the frame a note
#    is sent into quavelin:midi_in to the first non-zero frame at
#    quavelin:out_left (the output period comes on top);
#  - ALSA device through the tests' private sound server at --period 128:
#    each note's onset at the sink against its send time;
#  - 13 s of malformed and dense input through a FIFO: CPU used.
#
#   bench/live_latency.sh               # uses the default build (scripts/test's)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TESTS="$ROOT/build/tests/test_live"
if [ ! -x "$TESTS" ]; then
  cmake --preset default >/dev/null
  cmake --build "$ROOT/build" --target quavelin test_live -j 2 >/dev/null
fi
source "$ROOT/scripts/sound_server.sh"
start_sound_server
trap stop_sound_server EXIT
"$TESTS" --gtest_filter='JackLiveTest.RecordingEquals*:LiveFifoTest.*' 2>&1 |
  grep -E '^(JACK dummy|13 s of|ALSA device|attempt|\[  (PASSED|FAILED|  SKIPPED))'
