#!/usr/bin/python3
"""The reverbs side by side: a click through Quavelin's reverb bus (the test
probe) and through the reference synthesizer's reverb (a one-sample font
note, its channel sending all it may, chorus off, rendered in 32-bit float
with the reverb on and off: the difference is the reverb's response),
measured as tests/engine/effects_measure.py measures the bus. Then a claves
hit (drum 75, FluidR3_GM, 16-bit renders of both programs: their tails meet
the 16-bit floor, near -90 dB, within a second), beside the same hit through an
ideal reverb (decaying Gaussian noise): a hit this narrow in frequency gives
those measures their floor. Prints two tables.

    QUAVELIN=build-release/quavelin bench/effects_ir.py
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "engine"))
import effects_measure as m  # noqa: E402
import peerlib  # noqa: E402

RATE = 44100
QUAVELIN = os.environ.get("QUAVELIN", os.path.join(ROOT, "build", "quavelin"))
FLUIDR3 = "/usr/share/sounds/sf2/FluidR3_GM.sf2"


def ours(font, song, work, wet):
    out = os.path.join(work, "ours.wav")
    open(os.path.join(work, "quavelin.cfg"), "w").close()
    subprocess.run([QUAVELIN, "-L", work, "-id", "-Ow", "-s", str(RATE), "-o", out, "--chorus", "off",
                    "--limiter", "off", "--reverb", "on" if wet else "off", "--soundfont", font, song],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return peerlib.read_wave(out)


def reference(font, song, work, wet, floats=False):
    out = os.path.join(work, "ref.wav")
    subprocess.run([peerlib.REFERENCE, "-ni", "-g", "0.5", "-R", "1" if wet else "0", "-C", "0", "-r", str(RATE),
                    *(["-o", "audio.file.format=float"] if floats else []), "-F", out, font, song],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return peerlib.read_float_wave(out) if floats else peerlib.read_wave(out)


def wet_response(font, song, work):
    on, off = reference(font, song, work, True, floats=True), reference(font, song, work, False, floats=True)
    n = min(len(on), len(off))
    return on[:n] - off[:n]


def from_first_arrival(ir):
    """The response from its first sound (the reference's reverb answers a block late)."""
    loud = np.abs(ir).max(axis=1)
    return ir[np.nonzero(loud > 1e-6 * loud.max())[0][0]:]


def ideal_reverb(dry, reverb, low, high, seed=1):
    """dry through an ideal reverb: decaying Gaussian noise, independent on each side, each octave band
    decaying in its set time (low, high: the hall's), scaled to the energy of `reverb`; plus dry."""
    rng = np.random.default_rng(seed)
    n = len(reverb)
    t = np.arange(n) / RATE
    edges = [20, 177, 354, 707, 1414, 2828, 5657, 11314, RATE // 2]
    wet = np.zeros((n, 2))
    for side in range(2):
        h = np.zeros(n)
        for a, b in zip(edges[:-1], edges[1:]):
            decay = m.expected_decay(min(max((a * b) ** 0.5, m.BANDS[0]), m.BANDS[-1]), low, high)
            h += m.band_passed(rng.standard_normal(n), a, b, RATE) * 10 ** (-3 * t / decay)
        size = 1 << int(np.ceil(np.log2(2 * n)))  # by FFT: a direct convolution takes minutes
        wet[:, side] = np.fft.irfft(np.fft.rfft(dry[:n, side], size) * np.fft.rfft(h, size), size)[:n]
    wet *= np.sqrt(np.sum(reverb ** 2) / np.sum(wet ** 2))
    wet[:min(n, len(dry))] += dry[:n]
    return wet


def song_file(work, name, events):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(peerlib.smf(events))
    return path


def main():
    with tempfile.TemporaryDirectory() as work:
        font = os.path.join(work, "click.sf2")
        with open(font, "wb") as f:
            f.write(peerlib.sine_font([{54: 0}], shape="click"))
        click = song_file(work, "click.mid", [(0, [0xB0, 91, 127]), (0, [0x90, 60, 127]),
                                              (peerlib.seconds(0.1), [0x80, 60, 0]),
                                              (peerlib.seconds(8.0), [0xB0, 91, 127])])
        print("Click through each reverb (its defaults; Quavelin: GS Hall 2), 44100 Hz, from its first sound")
        print(f"{'measure':34s} {'Quavelin':>12s} {'reference':>12s}")
        figures = {"Quavelin": m.reverb_figures(from_first_arrival(m.probe("reverb", m.MACROS["Hall2"], RATE, 9)), RATE),
                   "reference": m.reverb_figures(from_first_arrival(wet_response(font, click, work)), RATE)}
        for band in m.BANDS:
            print(f"{'decay to -60 dB at %d Hz (s)' % band:34s} "
                  f"{figures['Quavelin']['decays'][band]:12.2f} {figures['reference']['decays'][band]:12.2f}")
        for key, label in (("density", "echo density from 50 ms (min)"),
                           ("roughness_db", "tail spectrum roughness (dB)"), ("swell_db", "swell (dB)"),
                           ("autocorrelation", "late autocorrelation > 5 ms"),
                           ("side_correlation", "left/right correlation")):
            print(f"{label:34s} {figures['Quavelin'][key]:12.3f} {figures['reference'][key]:12.3f}")

        # The measure's own floor: decaying Gaussian noise with each character's set decays.
        floors = []
        for name, macro in m.MACROS.items():
            times = []
            m.probe("reverb", macro, RATE, 0.01, times=times)
            click_dry = np.zeros((2 * RATE, 2))
            click_dry[0] = 1.0
            noise = ideal_reverb(click_dry, np.ones((9 * RATE, 2)), *times)
            noise[0] = 0.0
            floors.append(f"{name} {m.autocorrelation(noise.mean(axis=1), RATE, 0.3, 0.8):.3f}")
        print("late autocorrelation of decaying Gaussian noise at the set decays: " + ", ".join(floors))

        if not os.path.exists(FLUIDR3):
            return
        claves = song_file(work, "claves.mid", [(0, [0xB9, 91, 127]), (0, [0x99, 75, 127]),
                                                (peerlib.seconds(0.2), [0x89, 75, 0]),
                                                (peerlib.seconds(4.0), [0xB9, 91, 127])])
        print("\nClaves (drum 75, FluidR3_GM), controller 91 at 127, chorus off; 'ideal': Quavelin's dry")
        print("hit through decaying Gaussian noise (Hall 2's decays, as loud as Quavelin's reverb), in float")
        print(f"{'measure':34s} {'Quavelin':>12s} {'reference':>12s} {'ideal':>12s}")
        times = []
        m.probe("reverb", m.MACROS["Hall2"], RATE, 0.01, times=times)
        dry = ours(FLUIDR3, claves, work, False)
        wet = ours(FLUIDR3, claves, work, True)
        n = min(len(dry), len(wet))
        ideal = ideal_reverb(dry, wet[:n] - dry[:n], *times)
        rows = {}
        for name, render in (("Quavelin", ours), ("reference", reference), ("ideal", lambda *_: ideal)):
            on = render(FLUIDR3, claves, work, True)
            start = np.nonzero(np.abs(on).max(axis=1) > 1e-4)[0][0]
            on = on[start:]
            mono = on.mean(axis=1)
            rows[name] = (m.line_deviation_db(mono, RATE, 0.1, 1.2),
                          m.autocorrelation(mono, RATE, 0.25, 0.65),
                          m.side_correlation(on, RATE, 0.25, 0.65))
        for i, label in enumerate(("level from a straight decay (dB)", "autocorrelation 5-100 ms",
                                   "left/right correlation")):
            print(f"{label:34s} {rows['Quavelin'][i]:12.3f} {rows['reference'][i]:12.3f} {rows['ideal'][i]:12.3f}")


if __name__ == "__main__":
    main()
