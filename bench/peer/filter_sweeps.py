#!/usr/bin/python3
"""The font voice's low-pass against FluidSynth's on a font built here (a
441 Hz saw, full velocity, so that no velocity modulator moves the cutoff):
a cutoff sweep without resonance and a resonance sweep at three cutoffs.
For each, the level of the band above 6 kHz and of the whole sound, this
program's less the reference's (after the one font level offset), in dB.

  QUAVELIN=build/quavelin /usr/bin/python3 bench/peer/filter_sweeps.py [--short]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from peerlib import (FONT_LEVEL_OFFSET_DB, RATE, db, onset_trimmed, render_font_both, seconds,  # noqa: E402
                     sine_font, smf)

import numpy as np  # noqa: E402

BAND_HZ = 6000.0


def band_db(stereo, low=0.0, high=RATE):
    mono = stereo.mean(axis=1)
    spectrum = np.abs(np.fft.rfft(mono * np.hanning(len(mono)))) ** 2
    freqs = np.fft.rfftfreq(len(mono), 1.0 / RATE)
    return db(np.sqrt(np.sum(spectrum[(freqs >= low) & (freqs < high)]) / len(mono)))


def differences(cutoff_cents, q_cb):
    """(band above 6 kHz, the third of an octave either side of the cutoff,
    whole) of ours less the reference's, in dB."""
    events = [(seconds(0.1), [0x90, 60, 127]), (seconds(1.1), [0x80, 60, 0])]
    font = sine_font([{8: cutoff_cents, 9: q_cb}], shape="saw")
    ours, peer = (onset_trimmed(x)[int(0.2 * RATE):int(0.8 * RATE)] for x in render_font_both(font, smf(events)))
    hertz = 8.17579891564 * 2 ** (cutoff_cents / 1200.0)
    return tuple(band_db(ours, *band) - band_db(peer, *band) - FONT_LEVEL_OFFSET_DB
                 for band in ((BAND_HZ, RATE), (hertz / 1.26, hertz * 1.26), (0.0, RATE)))


def main():
    short = "--short" in sys.argv
    cutoffs = (9000, 11000, 13000) if short else (8000, 9000, 10000, 11000, 12000, 12500, 13000, 13500)
    print("cutoff sweep, no resonance: cutoff cents, Hz, and in dB (ours - reference) the band >6 kHz,"
          " the cutoff's third of an octave either side, the whole")
    for cents in cutoffs:
        print("%6d %8.0f %7.2f %7.2f %7.2f" % ((cents, 8.176 * 2 ** (cents / 1200)) + differences(cents, 0)))
    resonances = (0, 100, 400, 960) if short else (0, 30, 60, 100, 200, 300, 400, 600, 960)
    for cents in ((9000, 11000) if short else (9000, 10500, 11500, 12500)):
        print("resonance sweep at %d cents (%.0f Hz): Q cB, then as above" % (cents, 8.176 * 2 ** (cents / 1200)))
        for q in resonances:
            print("%6d %7.2f %7.2f %7.2f" % ((q,) + differences(cents, q)))


if __name__ == "__main__":
    main()
