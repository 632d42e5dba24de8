#!/usr/bin/env bash
# Dense "black MIDI" songs (bench/black_midi.py) through the SoundFont voice
# pool: Quavelin at --font-voices 1024 beside the reference synthesizer
# (FluidSynth) at synth.polyphony 256 and 1024, reverb and chorus off in
# both, all at 44100 Hz into WAVE files. Prints CPU
# seconds (user + system), Quavelin's notes cut, and each program's peak
# resident memory.
#
#   bench/black_midi.sh                 # FluidR3_GM
#   QUAVELIN=path/to/quavelin FONT=path/to/font.sf2 bench/black_midi.sh
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_common.sh"
bench_program
bench_needs_patches black_midi
FONT="${FONT:-/usr/share/sounds/sf2/FluidR3_GM.sf2}"
PEER=/usr/bin/fluidsynth
[ -x "$PEER" ] || { echo "black_midi: $PEER is needed (BENCH_PACKAGES)" >&2; exit 1; }

/usr/bin/python3 "$ROOT/bench/black_midi.py" bursts "$WORK/bursts.mid"
/usr/bin/python3 "$ROOT/bench/black_midi.py" million "$WORK/million.mid"

# measure label command...: "cpu_seconds peak_kb" of the command (run from data/, where the
# program finds its configuration), its output in $WORK/out.txt.
measure() {
  (cd "$DATA" && /usr/bin/time -f "%U %S %M" -o "$WORK/time.txt" "${@:2}" >"$WORK/out.txt" 2>&1)
  awk '{ printf "%.2f %d\n", $1 + $2, $3 }' "$WORK/time.txt"
}

# song_row label files...: one table row, the files' figures summed (peaks: the largest).
song_row() {
  local label="$1"
  shift
  local ours=0 cut=0 ours_kb=0 p256=0 p256_kb=0 p1024=0 p1024_kb=0 cpu kb
  for song in "$@"; do
    read -r cpu kb < <(measure ours "${PIN[@]}" "$BIN" -idv -Ow -s 44100 -o "$WORK/ours.wav" --font-voices 1024 \
      --reverb off --chorus off --soundfont "$FONT" "$song")
    ours=$(awk -v a="$ours" -v b="$cpu" 'BEGIN { print a + b }')
    cut=$((cut + $(sed -n 's/^Notes cut: //p' "$WORK/out.txt")))
    ((kb > ours_kb)) && ours_kb=$kb
    read -r cpu kb < <(measure peer "${PIN[@]}" "$PEER" -ni -g 0.5 -R 0 -C 0 -r 44100 -o synth.polyphony=256 \
      -F "$WORK/peer.wav" "$FONT" "$song")
    p256=$(awk -v a="$p256" -v b="$cpu" 'BEGIN { print a + b }')
    ((kb > p256_kb)) && p256_kb=$kb
    read -r cpu kb < <(measure peer "${PIN[@]}" "$PEER" -ni -g 0.5 -R 0 -C 0 -r 44100 -o synth.polyphony=1024 \
      -F "$WORK/peer.wav" "$FONT" "$song")
    p1024=$(awk -v a="$p1024" -v b="$cpu" 'BEGIN { print a + b }')
    ((kb > p1024_kb)) && p1024_kb=$kb
  done
  awk -v l="$label" -v o="$ours" -v c="$cut" -v ok="$ours_kb" -v a="$p256" -v ak="$p256_kb" -v b="$p1024" \
    -v bk="$p1024_kb" 'BEGIN { printf "| %s | %.2f s | %d | %.0f MB | %.2f s (%.1fx) | %.0f MB | %.2f s (%.1fx) | %.0f MB |\n",
      l, o, c, ok / 1024, a, a / o, ak / 1024, b, b / o, bk / 1024 }'
}

echo "| song | Quavelin 1024 voices: CPU | notes cut | peak RSS | reference 256 voices: CPU (its time / ours) | peak RSS | reference 1024 voices: CPU | peak RSS |"
echo "|---|---|---|---|---|---|---|---|"
song_row "bursts of 1-40 notes every 25 ms, 30 s" "$WORK/bursts.mid"
song_row "1,000,000 notes over 3 min" "$WORK/million.mid"
