#!/usr/bin/env bash
# Font rendering speed side by side with the reference SoundFont synthesizer
# (FluidSynth), both without reverb, chorus or limiter: the same song and font rendered to a
# 44100 Hz WAVE file by each, runs interleaved so that load on the machine
# falls on both alike. Prints each one's median wall time, real-time factor
# and peak resident memory, and the speed ratio (goal: 10x or more) as the
# median of the rounds' ratios with their spread (lowest..highest).
#
#   bench/font_versus_reference.sh                    # orchestral piece, FluidR3_GM
#   FONT=/usr/share/sounds/sf2/TimGM6mb.sf2 SONG=data/joplin_maple_leaf_rag.mid RUNS=3 \
#     QUAVELIN=build/quavelin bench/font_versus_reference.sh
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_common.sh"
FONT="${FONT:-/usr/share/sounds/sf2/FluidR3_GM.sf2}"
SONG="${SONG:-$ROOT/bench/data/beethoven_sym5_mvt1.mid}"
RUNS="${RUNS:-5}"
REFERENCE="$(command -v fluidsynth || true)"

if [ -z "$REFERENCE" ] || [ ! -f "$FONT" ]; then
  echo "font_versus_reference: needs fluidsynth and $FONT (Debian packages fluidsynth, fluid-soundfont-gm)" >&2
  exit 1
fi
bench_program
: >"$WORK/quavelin.cfg"  # no patches: the font plays everything
wave_seconds() { soxi -D "$1" 2>/dev/null || awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.3f", (b - 44) / 4 / 44100 }'; }

# timed label command...: wall seconds into $WORK/label.times, CPU seconds (user
# + system, the steadier figure on a shared machine) into $WORK/label.cpu, peak
# RSS (kB) into $WORK/label.rss. The exit status is not judged: the WAVE file is.
timed() {
  local label="$1"
  shift
  local start end
  start=$(date +%s.%N)
  "${PIN[@]}" /usr/bin/time -v -o "$WORK/time.txt" "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }' >>"$WORK/$label.times"
  awk -F': ' '/User time/ { u = $2 } /System time/ { s = $2 } END { printf "%.3f\n", u + s }' \
    "$WORK/time.txt" >>"$WORK/$label.cpu"
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$WORK/time.txt" >>"$WORK/$label.rss"
}

for ((run = 1; run <= RUNS; run++)); do
  timed quavelin "$BIN" -L "$WORK" -id -p 48 -Ow -s 44100 -o "$WORK/ours.wav" --reverb off --chorus off --limiter off \
    --soundfont "$FONT" "$SONG"
  timed reference "$REFERENCE" -ni -g 1 -R 0 -C 0 -r 44100 -F "$WORK/reference.wav" "$FONT" "$SONG"
done

report() {
  local label="$1" wave="$2" seconds wall
  if [ ! -s "$wave" ]; then
    echo "$label: no WAVE file written" >&2
    exit 1
  fi
  seconds=$(wave_seconds "$wave")
  wall=$(median <"$WORK/$label.times")
  printf '%-10s %7.2f s wall, %7.2f s CPU (medians of %d)   %6.1f s of audio   real-time factor %6.1fx   peak RSS %6.1f MB\n' \
    "$label" "$wall" "$(median <"$WORK/$label.cpu")" "$RUNS" "$seconds" \
    "$(awk -v s="$seconds" -v w="$wall" 'BEGIN { print s / w }')" \
    "$(median <"$WORK/$label.rss" | awk '{ printf "%.1f", $1 / 1024 }')"
}
echo "$(basename "$SONG") with $(basename "$FONT")"
report quavelin "$WORK/ours.wav"
report reference "$WORK/reference.wav"
# One ratio per round (the two runs of a round met the same load), then their
# median and spread.
ratios() { paste "$WORK/reference.$1" "$WORK/quavelin.$1" | awk '{ printf "%.2f\n", $1 / $2 }'; }
spread() { sort -g | awk '{ v[NR] = $1 } END { printf "%.1fx [%.1f..%.1f]", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
echo "speed ratio: $(ratios times | spread) the reference in wall time, $(ratios cpu | spread) in CPU time (same song and font)"
