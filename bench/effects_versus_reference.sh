#!/usr/bin/env bash
# A font song's CPU time with the send effects at their defaults, side by
# side with the reference SoundFont synthesizer (FluidSynth) with its reverb
# and chorus on (its defaults): the same song and font rendered to a 44100 Hz
# WAVE file by each, runs interleaved so that load on the machine falls on
# all alike. Quavelin runs twice a round: with the widest voice kernels this
# CPU has and limited to AVX2 (QUAVELIN_KERNELS=avx2; the same where AVX-512
# is missing). Prints each one's median CPU time (user + system) and the
# ratios (goals: 15x with the widest kernels, 10x with AVX2), each the median
# of the rounds' ratios with their spread (lowest..highest).
#
#   bench/effects_versus_reference.sh                  # orchestral piece, FluidR3_GM
#   FONT=/usr/share/sounds/sf2/MuseScore_General.sf2 SONG=bench/data/grieg_mountain_king.mid RUNS=3 \
#     QUAVELIN=build/quavelin bench/effects_versus_reference.sh
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_common.sh"
FONT="${FONT:-/usr/share/sounds/sf2/FluidR3_GM.sf2}"
SONG="${SONG:-$ROOT/bench/data/beethoven_sym5_mvt1.mid}"
RUNS="${RUNS:-5}"
REFERENCE="$(command -v fluidsynth || true)"

if [ -z "$REFERENCE" ] || [ ! -f "$FONT" ]; then
  echo "effects_versus_reference: needs fluidsynth and $FONT (Debian packages fluidsynth, fluid-soundfont-gm)" >&2
  exit 1
fi
bench_program
: >"$WORK/quavelin.cfg"  # no patches: the font plays everything

# timed label command...: CPU seconds (user + system) into $WORK/label.cpu.
timed() {
  local label="$1"
  shift
  "${PIN[@]}" /usr/bin/time -v -o "$WORK/time.txt" "$@" >/dev/null 2>&1 || true
  awk -F': ' '/User time/ { u = $2 } /System time/ { s = $2 } END { printf "%.3f\n", u + s }' \
    "$WORK/time.txt" >>"$WORK/$label.cpu"
}

for ((run = 1; run <= RUNS; run++)); do
  timed widest "$BIN" -L "$WORK" -id -Ow -s 44100 -o "$WORK/ours.wav" --soundfont "$FONT" "$SONG"
  timed avx2 env QUAVELIN_KERNELS=avx2 "$BIN" -L "$WORK" -id -Ow -s 44100 -o "$WORK/ours.wav" --soundfont "$FONT" "$SONG"
  timed dry "$BIN" -L "$WORK" -id -Ow -s 44100 -o "$WORK/dry.wav" --reverb off --chorus off --soundfont "$FONT" "$SONG"
  timed reference "$REFERENCE" -ni -g 0.5 -R 1 -C 1 -r 44100 -F "$WORK/reference.wav" "$FONT" "$SONG"
  timed reference_dry "$REFERENCE" -ni -g 0.5 -R 0 -C 0 -r 44100 -F "$WORK/reference.wav" "$FONT" "$SONG"
done

seconds=$(awk -v b="$(stat -c %s "$WORK/ours.wav")" 'BEGIN { printf "%.3f", (b - 44) / 4 / 44100 }')
echo "$(basename "$SONG") with $(basename "$FONT"), $seconds s of audio; CPU seconds, medians of $RUNS"
for label in widest avx2 dry reference reference_dry; do
  printf '%-14s %8.3f s\n' "$label" "$(median <"$WORK/$label.cpu")"
done
ratios() { paste "$WORK/reference.cpu" "$WORK/$1.cpu" | awk '{ printf "%.2f\n", $1 / $2 }'; }
spread() { sort -g | awk '{ v[NR] = $1 } END { printf "%.1fx [%.1f..%.1f]", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
echo "the reference's CPU time with its effects over Quavelin's with its effects:"
echo "  widest kernels: $(ratios widest | spread)   QUAVELIN_KERNELS=avx2: $(ratios avx2 | spread)"
# What the effects themselves cost each program, per second of audio.
per_second() { awk -v a="$(median <"$WORK/$1.cpu")" -v b="$(median <"$WORK/$2.cpu")" -v s="$seconds" \
  'BEGIN { printf "%.2f ms", 1000 * (a - b) / s }'; }
echo "effects' share per second of audio: Quavelin $(per_second widest dry), the reference $(per_second reference reference_dry)"
