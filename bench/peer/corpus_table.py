#!/usr/bin/python3
"""The font engine against the reference SoundFont synthesizer on the seven real
songs of the corpus with Debian's three General MIDI fonts, reverb and chorus
off in the reference: loudness correlation (Pearson correlation of 1 s RMS
levels in dB, floored at -60 dBFS), spectral centroid of the whole render
(20 Hz-20 kHz) as a ratio of the reference's, overall level difference and
each one's peak. Prints a Markdown table; docs/font_comparison.md holds one.

    /usr/bin/python3 bench/peer/corpus_table.py [QUAVELIN=build/quavelin]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from peerlib import FONTS, ROOT, centroid, db, loudness_correlation, onset_trimmed, render_both, rms  # noqa: E402

SONGS = [
    "data/joplin_maple_leaf_rag.mid",
    "bench/data/grieg_mountain_king.mid",
    "bench/data/beethoven_sym5_mvt1.mid",
    "tests/data/gm_freedoom_e1m1.mid",
    "bench/data/gm_freedoom_e2m6.mid",
    "tests/data/gm_freedoom_read_m.mid",
    "bench/data/gm_freedoom_dm24_format0.mid",
]


def main():
    print("| Song | Font | Loudness correlation | Centroid, ours / reference | Level, ours - reference | Peak, ours / reference |")
    print("|---|---|---|---|---|---|")
    for song in SONGS:
        for name, font in FONTS.items():
            if not os.path.exists(font):
                continue
            ours, reference = (onset_trimmed(x) for x in render_both(font, song=os.path.join(ROOT, song)))
            n = min(len(ours), len(reference))
            corr = loudness_correlation(ours, reference)
            ratio = centroid(ours[:n]) / centroid(reference[:n])
            level = db(rms(ours[:n])) - db(rms(reference[:n]))
            print("| %s | %s | %.3f | %.3f | %+.1f dB | %.1f / %.1f dBFS |" % (
                os.path.basename(song), name, corr, ratio, level, db(abs(ours).max()), db(abs(reference).max())),
                flush=True)


if __name__ == "__main__":
    main()
