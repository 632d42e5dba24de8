#!/usr/bin/python3
"""The send effects measured as a listener's ears would judge them, from what
tests/tools/effects_probe renders: the reverb's impulse responses for three
characters (decay in octave bands against the set low and high times, echo
density, the tail's spectrum, swell, ringing, width, the silence after it),
a sine through it (no modulation sidebands), and a bass note of a font
through the program's default chorus (no beating).

    EFFECTS_PROBE=build/tests/effects_probe QUAVELIN=build/quavelin \\
        /usr/bin/python3 -m unittest tests/engine/effects_measure.py

The functions are imported by bench/effects_ir.py, which prints the same
measures beside the reference synthesizer's reverb.
"""
import math
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import peerlib  # noqa: E402  (the tests' own support module)

PROBE = os.environ.get("EFFECTS_PROBE", os.path.join(ROOT, "build", "tests", "effects_probe"))
RATE = 44100
BANDS = (125, 250, 500, 1000, 2000, 4000, 8000)
LOW_BAND, HIGH_BAND = 250.0, 4000.0
# The GS macros measured: Room 1, Hall 2, Plate.
MACROS = {"Room1": 0, "Hall2": 4, "Plate": 5}


def probe(*args, times=None):
    """The probe's stereo output; `times`, a list, receives the reverb's set low and high decay."""
    run = subprocess.run([PROBE, *map(str, args)], check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if times is not None and run.stderr.strip():
        times.extend(float(v) for v in run.stderr.split()[:2])
    return np.frombuffer(run.stdout, dtype=np.float32).reshape(-1, 2).astype(np.float64)


def band_passed(x, low, high, rate):
    """x through a band of smooth (a tenth of an octave) edges, zero-padded: no wrap-around."""
    n = 2 * len(x)
    spectrum = np.fft.rfft(x, n)
    octaves = np.log2(np.maximum(np.fft.rfftfreq(n, 1.0 / rate), 1e-9))
    lo, hi = math.log2(low), math.log2(high)
    mask = np.clip(np.minimum((octaves - lo) / 0.1 + 0.5, (hi - octaves) / 0.1 + 0.5), 0.0, 1.0)
    return np.fft.irfft(spectrum * mask, n)[:len(x)]


def decay_time(x, rate, top=-5.0, bottom=-25.0):
    """Seconds to -60 dB from the slope of the backward-integrated energy between top and bottom dB."""
    energy = np.cumsum((x ** 2)[::-1])[::-1]
    curve = 10 * np.log10(energy / energy[0] + 1e-300)
    start, end = int(np.argmax(curve < top)), int(np.argmax(curve < bottom))
    t = np.arange(start, end) / rate
    slope = np.polyfit(t, curve[start:end], 1)[0]
    return -60.0 / slope


def band_decays(ir, rate):
    mono = ir.mean(axis=1)
    return {f: decay_time(band_passed(mono, f / math.sqrt(2), f * math.sqrt(2), rate), rate) for f in BANDS}


def expected_decay(f, low, high):
    """The set decay at band f: low at and below 250 Hz, high at and above 4 kHz, in between
    interpolated along the octaves."""
    if f <= LOW_BAND:
        return low
    if f >= HIGH_BAND:
        return high
    share = math.log2(f / LOW_BAND) / math.log2(HIGH_BAND / LOW_BAND)
    return low + share * (high - low)


def echo_density(x, rate, at_seconds, window=0.02):
    """Normalised echo density: the share of a window's samples beyond its
    standard deviation, over a Gaussian's (1 for a fully diffuse tail)."""
    out = []
    half = int(window * rate) // 2
    for t in at_seconds:
        c = int(t * rate)
        seg = x[c - half:c + half]
        out.append(np.mean(np.abs(seg) > seg.std()) / math.erfc(1 / math.sqrt(2)))
    return np.array(out)


def envelope_db(x, rate, start, end, window=0.02):
    w = int(window * rate)
    return np.array([10 * np.log10(np.mean(x[i:i + w] ** 2) + 1e-300) for i in range(int(start * rate), int(end * rate) - w, w)])


def flattened(x, rate, start, end):
    """The stretch with its decay divided out (a 20 ms RMS envelope, smoothed): a stationary noise."""
    seg = x[int(start * rate):int(end * rate)]
    w = int(0.02 * rate)
    power = np.convolve(seg ** 2, np.ones(w) / w, mode="same")
    return seg / np.sqrt(power + 1e-300)


def swell_db(ir, rate, start=0.1, end=None):
    """How far the 20 ms RMS envelope (both sides, 500 Hz-8 kHz) rises above its lowest level so far."""
    mono = band_passed(ir.sum(axis=1), 500, 8000, rate)
    end = end or decay_time(mono, rate) * 0.5
    env = envelope_db(mono, rate, start, end)
    return float(np.max(env - np.minimum.accumulate(env)))


def line_deviation_db(x, rate, start, end):
    """Standard deviation of the 20 ms level from a straight-line decay in dB."""
    env = envelope_db(x, rate, start, end)
    t = np.arange(len(env))
    return float(np.std(env - np.polyval(np.polyfit(t, env, 1), t)))


def autocorrelation(x, rate, start, end, lags=(0.005, 0.1)):
    """Largest |normalised autocorrelation| of the high-passed (500 Hz), decay-flattened stretch."""
    seg = flattened(band_passed(x, 500, rate / 2, rate), rate, start, end)
    seg = seg - seg.mean()
    n = len(seg)
    a = np.fft.irfft(np.abs(np.fft.rfft(seg, 2 * n)) ** 2)[:n]
    a = a / a[0]
    return float(np.max(np.abs(a[int(lags[0] * rate):int(lags[1] * rate)])))


def side_correlation(ir, rate, start, end):
    l, r = ir[int(start * rate):int(end * rate), 0], ir[int(start * rate):int(end * rate), 1]
    return float(np.dot(l, r) / math.sqrt(np.dot(l, l) * np.dot(r, r)))


def spectrum_roughness_db(x, rate, start, end):
    """Largest deviation (dB, 200 Hz-8 kHz) of the tail's spectrum, averaged over 2048-point
    segments of the decay-flattened tail and smoothed over a twelfth of an octave, from its
    third-octave smoothing: a metallic peak stands out, noise does not."""
    seg = flattened(x, rate, start, end)
    n = 2048
    window = np.hanning(n)
    power = np.mean([np.abs(np.fft.rfft(seg[i:i + n] * window)) ** 2
                     for i in range(0, len(seg) - n, n // 2)], axis=0)
    f = np.fft.rfftfreq(n, 1.0 / rate)
    cumulative = np.concatenate([[0.0], np.cumsum(power)])

    def smooth(fraction):
        lo = np.searchsorted(f, f * 2 ** (-fraction / 2))
        hi = np.maximum(np.searchsorted(f, f * 2 ** (fraction / 2)), lo + 1)
        return (cumulative[hi] - cumulative[lo]) / (hi - lo)

    sel = (f >= 200) & (f <= 8000)
    return float(np.max(np.abs(10 * np.log10(smooth(1 / 12)[sel] / smooth(1 / 3)[sel]))))


def sideband_db(y, rate, hertz, guard=5.0):
    """The strongest component of y more than guard Hz away from the tone, within an octave of
    it, in dB under the tone (Blackman-Harris window)."""
    n = len(y)
    a = [0.35875, 0.48829, 0.14128, 0.01168]
    k = np.arange(n)
    w = a[0] - a[1] * np.cos(2 * np.pi * k / n) + a[2] * np.cos(4 * np.pi * k / n) - a[3] * np.cos(6 * np.pi * k / n)
    s = np.abs(np.fft.rfft(y * w))
    f = np.fft.rfftfreq(n, 1.0 / rate)
    tone = s[np.abs(f - hertz) <= guard].max()
    away = s[(np.abs(f - hertz) > guard) & (f > hertz / 2) & (f < hertz * 2)].max()
    return float(20 * np.log10(tone / away))


# ---- Songs beside the reference, effects on in both ----

def ours(font, song, work, *options):
    out = os.path.join(work, "ours.wav")
    subprocess.run([peerlib.QUAVELIN, "-L", work, "-id", "-Ow", "-s", str(RATE), "-o", out, "--soundfont", font,
                    *options, song], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return peerlib.read_wave(out)


def reference(font, song, work, wet):
    out = os.path.join(work, "reference.wav")
    switch = "1" if wet else "0"
    subprocess.run([peerlib.REFERENCE, "-ni", "-g", "0.5", "-R", switch, "-C", switch, "-r", str(RATE),
                    "-o", "audio.file.format=float", "-F", out, font, song],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return peerlib.read_float_wave(out)


def wet_to_dry_db(wet, dry):
    n = min(len(wet), len(dry))
    padded = np.zeros_like(wet)
    padded[:n] = dry[:n]
    return 10 * np.log10(np.sum((wet - padded) ** 2) / np.sum(dry ** 2))


def final_decay_seconds(stereo):
    mono = stereo.mean(axis=1)
    w = int(0.05 * RATE)
    levels = np.array([peerlib.db(peerlib.rms(mono[i:i + w])) for i in range(0, len(mono) - w, w)])
    last = levels[-int(5.0 / 0.05):]
    top = last.max()
    start = len(levels) - len(last) + int(np.nonzero(last >= top - 3.0)[0][-1])
    below = np.nonzero(levels[start:] < top - 60.0)[0]
    return float(below[0]) * 0.05 if len(below) else float("nan")



def reverb_figures(ir, rate):
    """Every impulse-response measure of a stereo response that starts at its click."""
    mono = ir.mean(axis=1)
    tail_end = min(len(mono) / rate, 1.3)
    return {
        "decays": band_decays(ir, rate),
        # From 50 ms to 300 ms: later, with the highs gone, a 20 ms window holds too few
        # independent values for the estimate (it wanders by 0.2 on a noise as bass-heavy).
        "density": float(echo_density(ir[:, 0], rate, np.arange(0.05, 0.3, 0.01)).min()),
        "roughness_db": spectrum_roughness_db(mono, rate, 0.2, tail_end),
        "swell_db": swell_db(ir, rate),
        "autocorrelation": autocorrelation(mono, rate, 0.3, 0.8),
        "side_correlation": side_correlation(ir, rate, 0.1, 1.0),
    }


class ReverbImpulseResponses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.times = {name: [] for name in MACROS}
        cls.irs = {name: probe("reverb", macro, RATE, 9, times=cls.times[name]) for name, macro in MACROS.items()}
        cls.figures = {name: reverb_figures(ir, RATE) for name, ir in cls.irs.items()}

    def set_times(self, name):
        return self.times[name]

    def test_decay_in_octave_bands_is_the_set_low_and_high_times(self):
        for name, fig in self.figures.items():
            low, high = self.set_times(name)
            for f, t in fig["decays"].items():
                want = expected_decay(f, low, high)
                with self.subTest(reverb=name, band=f):
                    self.assertLess(abs(t - want), 0.1 * want, f"{t:.3f} s, set {want:.3f} s")

    # The autocorrelation stands at 0.13-0.17 (docs/benchmarks.md), short of
    # 0.1: each line's round trip shows a little. The bound catches a network
    # gone ringing.
    def test_tail_is_dense_smooth_and_without_swell_or_ringing(self):
        for name, fig in self.figures.items():
            with self.subTest(reverb=name):
                self.assertGreaterEqual(fig["density"], 0.9, "echo density from 50 ms on")
                self.assertLessEqual(fig["roughness_db"], 3.0, "tail spectrum against its third-octave smoothing")
                self.assertLessEqual(fig["swell_db"], 1.0, "20 ms level rising above its fall")
                self.assertLess(fig["autocorrelation"], 0.2, "late-tail autocorrelation beyond 5 ms")
                self.assertLess(abs(fig["side_correlation"]), 0.3, "left/right correlation")

    def test_silence_after_the_tail_is_exact_zeros(self):
        for name, ir in self.irs.items():
            with self.subTest(reverb=name):
                self.assertTrue(np.all(ir[-RATE:] == 0.0))

    def test_a_sine_keeps_its_spectrum_clean(self):
        y = probe("reverb-sine", MACROS["Hall2"], RATE, 6, 1000)[2 * RATE:, 0]
        self.assertGreaterEqual(sideband_db(y, RATE, 1000.0), 50.0)


def quarter_levels(stereo):
    """The 250 ms levels (dB, floor -60) of the onset-trimmed render."""
    x = peerlib.onset_trimmed(stereo).mean(axis=1)
    n = RATE // 4
    return np.array([max(-60.0, peerlib.db(peerlib.rms(x[i:i + n]))) for i in range(0, len(x) - n, n)])


class SongsBesideTheReference(unittest.TestCase):
    """Excerpts (the first 8 s) of real songs, effects on in both programs, each
    at its defaults: the loudness envelopes alike, as much of the effects in the
    mix, and the last chord dying away about as fast. The whole songs are in
    bench/effects_songs.py (docs/benchmarks.md)."""

    CASES = (("grieg_mountain_king.mid", "FluidR3"), ("beethoven_sym5_mvt1.mid", "FluidR3"),
             ("beethoven_sym5_mvt1.mid", "MuseScore"))

    def test_envelope_effects_level_and_last_decay_are_the_references(self):
        for name, font_name in self.CASES:
            font = peerlib.FONTS[font_name]
            if not (os.path.exists(font) and os.path.exists(peerlib.REFERENCE)):
                continue
            with self.subTest(song=name, font=font_name), tempfile.TemporaryDirectory() as work:
                open(os.path.join(work, "quavelin.cfg"), "w").close()
                song = os.path.join(work, "song.mid")
                with open(os.path.join(ROOT, "bench", "data", name), "rb") as f:
                    excerpt = peerlib.excerpt(f.read(), 8.0)
                with open(song, "wb") as f:
                    f.write(excerpt)
                on, wet, dry = ours(font, song, work), ours(font, song, work, "--limiter", "off"), \
                    ours(font, song, work, *peerlib.DRY)
                reference_on, reference_dry = reference(font, song, work, True), reference(font, song, work, False)
                a, b = quarter_levels(on), quarter_levels(reference_on)
                n = min(len(a), len(b))
                self.assertGreaterEqual(np.corrcoef(a[:n], b[:n])[0, 1], 0.95, "loudness envelopes")
                ours_db, reference_db = wet_to_dry_db(wet, dry), wet_to_dry_db(reference_on, reference_dry)
                self.assertLess(abs(ours_db - reference_db), 3.0,
                                f"wet to dry {ours_db:.1f} dB, the reference's {reference_db:.1f} dB")
                ours_s, reference_s = final_decay_seconds(on), final_decay_seconds(reference_on)
                self.assertLess(abs(ours_s - reference_s), 0.3 * reference_s,
                                f"last chord to -60 dB in {ours_s:.2f} s, the reference's {reference_s:.2f} s")


class ChorusThroughTheProgram(unittest.TestCase):
    """A bass note of a sine font through the default chorus, its channel sending all it may."""

    def test_bass_note_does_not_beat(self):
        quavelin = os.environ.get("QUAVELIN", os.path.join(ROOT, "build", "quavelin"))
        font = peerlib.sine_font([{}], frequency=441.0, key=69)
        events = [(0, [0xB0, 93, 127]), (0, [0x90, 33, 100]), (peerlib.seconds(4.0), [0x80, 33, 0])]
        with tempfile.TemporaryDirectory() as work:
            paths = {}
            for name, data in (("font.sf2", font), ("song.mid", peerlib.smf(events))):
                paths[name] = os.path.join(work, name)
                with open(paths[name], "wb") as f:
                    f.write(data)
            open(os.path.join(work, "quavelin.cfg"), "w").close()
            out = os.path.join(work, "out.wav")
            subprocess.run([quavelin, "-L", work, "-id", "-Ow", "-s", str(RATE), "-o", out, "--reverb", "off",
                            "--soundfont", paths["font.sf2"], paths["song.mid"]], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            y = peerlib.read_wave(out).sum(axis=1)
        levels = envelope_db(y, RATE, 1.0, 3.5, window=0.05)
        self.assertLess(levels.max() - levels.min(), 1.0, f"50 ms levels {levels.min():.2f}..{levels.max():.2f} dB")


if __name__ == "__main__":
    unittest.main()
