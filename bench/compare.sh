#!/usr/bin/env bash
# Side-by-side speed against the two peer renderers: for each benchmark song,
# Quavelin, WildMIDI (patch set, through a configuration written here that
# points at our data/ folder) and FluidSynth (a General MIDI SoundFont) render
# the same song at 44100 Hz into a WAVE file, one after the other in turn, RUNS
# times. Interleaving spreads the load of a shared machine evenly over the
# three. Prints, per song, each program's median CPU time (user + system), wall
# time and peak RSS, and the peers' times over Quavelin's as a median ratio with
# its spread (lowest..highest of the per-round ratios).
#
#   bench/compare.sh                       # builds the release binary if needed
#   QUAVELIN=path/to/quavelin RUNS=9 SONGS="a.mid b.mid" bench/compare.sh
#   FONT=/usr/share/sounds/sf2/TimGM6mb.sf2 bench/compare.sh
#   PEERS=wildmidi bench/compare.sh       # one peer only
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
install_packages "${BENCH_PACKAGES[@]}"
fetch_patches
source "$ROOT/bench/bench_common.sh"
RUNS="${RUNS:-5}"
FONT="${FONT:-/usr/share/sounds/sf2/FluidR3_GM.sf2}"
read -r -a PEER_LIST <<<"${PEERS:-wildmidi fluidsynth}"
DEFAULT_SONGS=("$DATA/joplin_maple_leaf_rag.mid" "$ROOT/bench/data/grieg_mountain_king.mid"
  "$ROOT/bench/data/beethoven_sym5_mvt1.mid" "$ROOT/tests/data/gm_freedoom_e1m1.mid"
  "$ROOT/bench/data/gm_freedoom_e2m6.mid" "$ROOT/bench/data/dense48.mid")
read -r -a SONG_LIST <<<"${SONGS:-${DEFAULT_SONGS[*]}}"

if [ ! -f "$FONT" ]; then
  echo "compare: no SoundFont at $FONT (set FONT)" >&2
  exit 1
fi
bench_program

# The peer's configuration: our own mapping, its names taken relative to data/.
{
  echo "dir $DATA"
  grep -v '^#' "$DATA/quavelin.cfg"
} >"$WORK/peer.cfg"

# run_one name song: renders and appends "cpu wall rss_kib" to $WORK/<name>.
run_one() {
  local name="$1" song="$2" out="$WORK/out.wav"
  local -a command
  case "$name" in
    quavelin) command=("$BIN" -L "$DATA" -id -Ow -s 44100 -o "$out")
      [ "$(basename "$song")" = dense48.mid ] && command+=(-p 48)
      command+=("$song") ;;
    wildmidi) command=(wildmidi -c "$WORK/peer.cfg" -r 44100 -o "$out" "$song") ;;
    fluidsynth) command=(fluidsynth -ni -q -r 44100 -T wav -F "$out" "$FONT" "$song") ;;
  esac
  rm -f "$out"
  if ! python3 -c "$MEASURE" "${command[@]}" </dev/null >>"$WORK/$name" 2>"$WORK/err.txt"; then
    echo "compare: $name failed on $song:" >&2
    cat "$WORK/err.txt" >&2
    exit 1
  fi
}

# Runs a command and prints its CPU seconds (user + system, to the
# microsecond, unlike time(1)), wall seconds and peak RSS in KiB. The peak RSS
# comes from time(1), whose small process forks the command: a child forked
# from Python would count Python's pages as its own.
MEASURE='
import os, subprocess, sys, tempfile, time
with tempfile.NamedTemporaryFile("r") as rss:
    start = time.monotonic()
    child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss.name] + sys.argv[1:],
                             stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    print("%.4f %.4f %s" % (usage.ru_utime + usage.ru_stime, wall, rss.read().split()[-1]))
sys.exit(os.waitstatus_to_exitcode(status) != 0)
'


# column file n: the n-th field of every line.
column() { awk -v n="$2" '{ print $n }' "$1"; }

# ratios peer field: per-round peer / Quavelin for field 1 (CPU) or 2 (wall),
# as "median [lowest..highest]".
ratios() {
  paste -d ' ' <(column "$WORK/$1" "$2") <(column "$WORK/quavelin" "$2") |
    awk '{ r = ($2 > 0) ? $1 / $2 : 0; print r }' | sort -g |
    awk '{ v[NR] = $1 } END { printf "%5.1fx [%.1f..%.1f]", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

describe() {
  local name="$1"
  printf '  %-10s CPU %7.3f s  wall %7.3f s  peak RSS %7.1f MiB\n' "$name" \
    "$(column "$WORK/$name" 1 | median)" "$(column "$WORK/$name" 2 | median)" \
    "$(column "$WORK/$name" 3 | median | awk '{ print $1 / 1024 }')"
}

echo "CPU: $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(nproc) cores;" \
  "$RUNS interleaved rounds per song; font $(basename "$FONT")"
for song in "${SONG_LIST[@]}"; do
  rm -f "$WORK/quavelin" "$WORK/wildmidi" "$WORK/fluidsynth"
  for ((run = 1; run <= RUNS; run++)); do
    # The starting program turns round, so none always runs first.
    order=(quavelin "${PEER_LIST[@]}")
    for ((turn = 0; turn < run % ${#order[@]}; turn++)); do order=("${order[@]:1}" "${order[0]}"); done
    for name in "${order[@]}"; do run_one "$name" "$song"; done
  done
  echo "$(basename "$song")"
  for name in quavelin "${PEER_LIST[@]}"; do describe "$name"; done
  for name in "${PEER_LIST[@]}"; do
    printf '  %-10s / quavelin: CPU %s   wall %s\n' "$name" "$(ratios "$name" 1)" "$(ratios "$name" 2)"
  done
done
