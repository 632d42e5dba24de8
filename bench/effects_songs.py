#!/usr/bin/python3
"""Whole songs with the send effects on in both programs: Quavelin at its
defaults and the reference synthesizer (FluidSynth) at its own (reverb and
chorus on, -g 0.5). For each song and font it prints
  - the loudness envelopes' correlation (1 s levels of the onset-trimmed
    renders, floor -60 dB; goal 0.95 or more),
  - each program's wet-to-dry energy: the render with its effects (limiter
    off) less the render without them, over the render without (goal: within
    3 dB of the reference's),
  - each program's decay of the final chord to -60 dB: from the last 50 ms
    level within 3 dB of the loudest of the song's last 5 s to the first
    50 ms level 60 dB under it (goal: within 30 % of the reference's).

    QUAVELIN=build/quavelin bench/effects_songs.py [SONG.mid ...]
"""
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "engine"))
import peerlib  # noqa: E402
from effects_measure import final_decay_seconds, ours, reference, wet_to_dry_db  # noqa: E402

RATE = peerlib.RATE
SONGS = [os.path.join(ROOT, "bench", "data", name) for name in ("grieg_mountain_king.mid", "beethoven_sym5_mvt1.mid")]
FONTS = [f for f in (peerlib.FONTS["FluidR3"], peerlib.FONTS["MuseScore"]) if os.path.exists(f)]


def main():
    songs = sys.argv[1:] or SONGS
    print(f"{'song':24s} {'font':18s} {'envelope r':>10s} {'wet/dry dB':>16s} {'final -60 dB (s)':>18s}")
    print(f"{'':24s} {'':18s} {'':>10s} {'ours':>8s}{'ref':>8s} {'ours':>9s}{'ref':>9s}")
    for song in songs:
        for font in FONTS:
            with tempfile.TemporaryDirectory() as work:
                open(os.path.join(work, "quavelin.cfg"), "w").close()
                song_path = os.path.abspath(song)
                ours_on = ours(font, song_path, work)
                ours_wet = ours(font, song_path, work, "--limiter", "off")
                ours_dry = ours(font, song_path, work, *peerlib.DRY)
                ref_on = reference(font, song_path, work, True)
                ref_dry = reference(font, song_path, work, False)
            r = peerlib.loudness_correlation(peerlib.onset_trimmed(ours_on), peerlib.onset_trimmed(ref_on))
            print(f"{os.path.basename(song)[:24]:24s} {os.path.basename(font)[:18]:18s} {r:10.3f} "
                  f"{wet_to_dry_db(ours_wet, ours_dry):8.1f}{wet_to_dry_db(ref_on, ref_dry):8.1f} "
                  f"{final_decay_seconds(ours_on):9.2f}{final_decay_seconds(ref_on):9.2f}", flush=True)


if __name__ == "__main__":
    main()
