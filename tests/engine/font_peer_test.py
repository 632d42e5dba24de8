"""Font voices side by side with the reference SoundFont synthesizer (FluidSynth,
run as a program, reverb and chorus off, -g 0.5) on Debian's three General
MIDI fonts: piano pitch and level envelopes, the pan law, pedalled repeated
chords, tone over velocity, the level law on small fonts built here, preset
levels, and short excerpts of the corpus' real songs. Levels compare after the
one font level offset (FONT_LEVEL_OFFSET_DB). Skipped where the reference or a
font is not installed.

    QUAVELIN=build/quavelin /usr/bin/python3 -m unittest tests/engine/font_peer_test.py
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peerlib import (FONT_LEVEL_OFFSET_DB, FONTS, RATE, REFERENCE, ROOT, centroid, db, excerpt, vlq,  # noqa: E402
                     loudness_correlation, onset_trimmed, pitch_hz, render_both, render_font_both, rms,
                     seconds, sine_font, smf, velocity_cutoff_hz)

import numpy as np  # noqa: E402


def installed(*names):
    return os.path.exists(REFERENCE) and all(os.path.exists(FONTS[n]) for n in names)


def both(font, events, extra=()):
    return tuple(onset_trimmed(x) for x in render_both(FONTS[font], smf(events), extra=extra))


def window(x, start, length):
    return x[int(start * RATE):int((start + length) * RATE)]


def note(program, key, velocity, held, channel=0, before=()):
    return ([(0, [0xC0 | channel, program])] + list(before) +
            [(seconds(0.1), [0x90 | channel, key, velocity]), (seconds(0.1 + held), [0x80 | channel, key, 0])])


def lowpass_db(hertz, cutoff_hz, q):
    """A biquad low-pass's gain (the bilinear transform's), of quality q."""
    w, w0 = 2 * np.pi * hertz / RATE, 2 * np.pi * cutoff_hz / RATE
    alpha = np.sin(w0) / (2 * q)
    b = np.array([1 - np.cos(w0), 2 * (1 - np.cos(w0)), 1 - np.cos(w0)]) / 2
    a = np.array([1 + alpha, -2 * np.cos(w0), 1 - alpha])
    z = np.exp(-1j * w * np.arange(3))
    return 20 * np.log10(abs(np.dot(b, z) / np.dot(a, z)))


def resonance_rule_db(zone, hertz=441.0):
    """How much louder ours plays the sine font's tone than the reference
    where the zone is resonant: the standard's peak stands the resonance above
    the pass band, the reference's 3 dB less, and the slope below the peak
    rises with it (both lower the pass band by half the resonance)."""
    q_cb = zone.get(9, 0)
    if q_cb <= 0:
        return 0.0
    peak = 10 ** (q_cb / 200.0)
    ours_q = np.sqrt((peak * peak + peak * np.sqrt(peak * peak - 1)) / 2)
    cutoff_hz = 8.17579891564 * 2 ** (zone.get(8, 13500) / 1200.0)
    return lowpass_db(hertz, cutoff_hz, ours_q) - lowpass_db(hertz, cutoff_hz, peak / np.sqrt(2))


@unittest.skipUnless(installed("FluidR3", "MuseScore", "TimGM6mb"), "needs fluidsynth and the three fonts")
class FontPeerTest(unittest.TestCase):
    def test_piano_pitch_and_level_envelope(self):
        for font in ("FluidR3", "MuseScore"):
            for key in (36, 60, 84):
                with self.subTest(font=font, key=key):
                    ours, peer = both(font, note(0, key, 100, 3.5))
                    a, b = ours.mean(axis=1), peer.mean(axis=1)
                    cents = 1200 * np.log2(pitch_hz(a, RATE // 2, 1 << 15) / pitch_hz(b, RATE // 2, 1 << 15))
                    self.assertLess(abs(cents), 5.0)
                    for t in np.arange(0.0, 3.0, 0.1):
                        difference = db(rms(window(a, t, 0.1))) - db(rms(window(b, t, 0.1))) - FONT_LEVEL_OFFSET_DB
                        self.assertLess(abs(difference), 2.0, "at %.1f s" % t)

    def test_pan_balance_as_the_reference_and_a_far_side_44_db_down(self):
        for cc10 in (0, 32, 64, 77, 96, 127):
            with self.subTest(cc10=cc10):
                ours, peer = both("TimGM6mb", note(80, 60, 100, 1.0, before=[(0, [0xB0, 10, cc10])]))
                balance = [db(rms(window(x, 0.2, 0.6)[:, 0])) - db(rms(window(x, 0.2, 0.6)[:, 1]))
                           for x in (ours, peer)]
                if cc10 in (0, 127):
                    self.assertTrue(35.0 <= abs(balance[0]) <= 50.0, balance)
                else:
                    self.assertLess(abs(balance[0] - balance[1]), 1.0, balance)

    def test_pedalled_repeated_chord_builds_up_as_the_reference(self):
        def strikes(pedal):
            events = [(0, [0xC0, 0]), (0, [0xB0, 64, 127 if pedal else 0])]
            for i in range(4):
                for key in (60, 64, 67):
                    events += [(seconds(0.1 + 0.5 * i), [0x90, key, 90]), (seconds(0.5 + 0.5 * i), [0x80, key, 0])]
            return events
        built = {}
        for pedal in (True, False):
            ours, peer = both("FluidR3", strikes(pedal))
            built[pedal] = [db(rms(window(x, 1.55, 0.4))) - db(rms(window(x, 0.05, 0.4))) for x in (ours, peer)]
        self.assertLess(abs(built[True][0] - built[True][1]), 1.5, built)
        self.assertGreater(built[True][0], built[False][0] + 0.5, built)  # the pedal adds what the keys let go

    def test_tone_over_velocity_is_the_references_through_the_velocity_filter(self):
        # The reference leaves out the standard's default velocity-to-cutoff
        # modulator, which ours plays: its tone, passed through that
        # modulator's low-pass, is what ours should sound. On a saw font built
        # here, whose zone has no filter of its own (the default cutoff); the
        # General MIDI fonts' presets at full velocity, where the modulator
        # adds nothing.
        for velocity in (20, 40, 64, 100, 127):
            with self.subTest(velocity=velocity):
                events = [(seconds(0.1), [0x90, 60, velocity]), (seconds(1.1), [0x80, 60, 0])]
                ours, peer = (onset_trimmed(x) for x in render_font_both(sine_font([{}], shape="saw"), smf(events)))
                expected = centroid(window(peer, 0.05, 0.9), lowpass_hz=velocity_cutoff_hz(velocity))
                self.assertLess(abs(centroid(window(ours, 0.05, 0.9)) / expected - 1.0), 0.03)
        for program in (80, 0):
            with self.subTest(program=program):
                ours, peer = both("FluidR3", note(program, 60, 127, 1.0))
                ratio = centroid(window(ours, 0.05, 0.9)) / centroid(window(peer, 0.05, 0.9))
                self.assertLess(abs(ratio - 1.0), 0.10)

    def test_levels_follow_the_law_on_small_fonts(self):
        cases = [({}, (), 127), ({48: 100}, (), 127), ({48: 480}, (), 127), ({}, (), 64), ({}, (), 32),
                 ({}, ((7, 50),), 127), ({}, ((7, 127),), 127), ({}, ((11, 64),), 127), ({}, ((11, 20),), 100),
                 ({9: 100, 8: 8000}, (), 127)]
        for zone, controllers, velocity in cases:
            with self.subTest(zone=zone, controllers=controllers, velocity=velocity):
                events = [(0, [0xB0, c, v]) for c, v in controllers]
                events += [(seconds(0.1), [0x90, 60, velocity]), (seconds(1.1), [0x80, 60, 0])]
                ours, peer = (onset_trimmed(x) for x in render_font_both(sine_font([zone]), smf(events)))
                difference = db(rms(window(ours, 0.2, 0.7))) - db(rms(window(peer, 0.2, 0.7)))
                self.assertLess(abs(difference - FONT_LEVEL_OFFSET_DB - resonance_rule_db(zone)), 0.2)

    def test_preset_levels_sit_at_one_offset(self):
        for font in FONTS:
            for program in (0, 4, 19, 24, 32, 40, 48, 56, 65, 73, 80, 89):
                # MuseScore_General's strings: their level moves by 2 dB either
                # way with the key and the velocity (the part of the sample that
                # plays: their zones start 40000 frames in and move that by
                # velocity), so they are taken over three keys, on average.
                averaged = font == "MuseScore" and program == 48
                differences = []
                for key in (48, 60, 72) if averaged else (60,):
                    differences += self.preset_differences(font, program, key)
                if averaged:
                    differences = [sum(differences) / len(differences)]
                for difference in differences:
                    with self.subTest(font=font, program=program):
                        self.assertLess(abs(difference - FONT_LEVEL_OFFSET_DB), 1.5)

    @staticmethod
    def preset_differences(font, program, key):
        """Quavelin's level less the reference's on one key, at volumes 50/100
        of notes at full velocity. (Soft notes are not compared: ours darkens
        them by the standard's velocity-to-cutoff modulator, which the
        reference leaves out, by up to 6 dB on presets with a low cutoff of
        their own; the velocity law is compared on the small fonts.)"""
        events, starts, at = [(0, [0xC0, program])], [], 0.0
        for volume in (50, 100):
            events += [(seconds(at), [0xB0, 7, volume]), (seconds(at + 0.05), [0x90, key, 127]),
                       (seconds(at + 1.05), [0x80, key, 0]), (seconds(at + 1.45), [0xB0, 120, 0])]
            starts.append(at + 0.1)
            at += 1.5
        ours, peer = both(font, events)
        return [db(rms(window(ours, start, 0.8))) - db(rms(window(peer, start, 0.8))) for start in starts]

    def test_channel_16_plays_a_melodic_program(self):
        levels = []
        for channel in (0, 15):
            ours, _ = both("TimGM6mb", note(24, 52, 100, 1.0, channel=channel))
            levels.append(db(rms(window(ours, 0.05, 0.9))))
        self.assertLess(abs(levels[0] - levels[1]), 3.0, levels)

    def test_song_excerpts_follow_the_reference(self):
        songs = ["data/joplin_maple_leaf_rag.mid", "bench/data/grieg_mountain_king.mid",
                 "bench/data/beethoven_sym5_mvt1.mid", "tests/data/gm_freedoom_e1m1.mid",
                 "bench/data/gm_freedoom_e2m6.mid", "tests/data/gm_freedoom_read_m.mid",
                 "bench/data/gm_freedoom_dm24_format0.mid"]
        for song in songs:
            with open(os.path.join(ROOT, song), "rb") as f:
                short = excerpt(f.read(), 30.0)
            for font in FONTS:
                with self.subTest(song=song, font=font):
                    ours, peer = (onset_trimmed(x) for x in render_both(FONTS[font], short))
                    n = min(len(ours), len(peer))
                    self.assertGreaterEqual(loudness_correlation(ours, peer), 0.95)
                    # Within 15%, and 20% below: ours darkens soft notes by the
                    # standard's velocity-to-cutoff modulator, which the
                    # reference leaves out (16% on the TimGM6mb excerpts).
                    self.assertLess(centroid(ours[:n]) / centroid(peer[:n]), 1.15)
                    self.assertGreater(centroid(ours[:n]) / centroid(peer[:n]), 0.80)
                    self.assertLess(np.abs(ours).max(), 1.0)  # no clipping



def sysex(tick, body):
    return (tick, [0xF0] + list(vlq(len(body) + 1)) + list(body) + [0xF7])


def rpn(tick, parameter, msb, lsb=None):
    events = [(tick, [0xB0, 101, 0]), (tick, [0xB0, 100, parameter]), (tick, [0xB0, 6, msb])]
    return events + ([(tick, [0xB0, 38, lsb])] if lsb is not None else [])


def nineteen_tone_dump():
    body = [0x7E, 0x7F, 0x08, 0x01, 0x00] + list(b"nineteen equal  ")
    for key in range(128):
        semitones = max(0.0, 60.0 + (key - 60) * 12.0 / 19.0)
        whole = int(semitones)
        fraction = min(16383, int(round((semitones - whole) * 16384)))
        body += [whole, fraction >> 7, fraction & 127]
    check = 0
    for b in body:
        check ^= b
    return body + [check & 0x7F]


@unittest.skipUnless(os.path.exists(REFERENCE), "needs fluidsynth")
class SongMessagesPeerTest(unittest.TestCase):
    """Short excerpts of tuning messages on a sine font, against the reference
    where it follows them: the pitch within 3 cents of the peer's and of the
    table's."""

    def pitch_of_both(self, events, start, length=0.4):
        ours, peer = (onset_trimmed(x) for x in render_font_both(sine_font([{}]), smf(events)))
        return [pitch_hz(x.mean(axis=1), int(start * RATE), int(length * RATE)) for x in (ours, peer)]

    def test_single_note_retune_of_a_held_note(self):
        change = sysex(seconds(0.5), [0x7F, 0x7F, 0x08, 0x02, 0x00, 0x01, 60, 61, 0x20, 0x00])
        events = rpn(0, 3, 0) + [(seconds(0.1), [0x90, 60, 100]), change, (seconds(1.4), [0x80, 60, 0])]
        ours, peer = self.pitch_of_both(events, 0.6)
        for hz in (ours, peer):
            self.assertLess(abs(1200 * np.log2(hz / 441.0) - 125.0), 3.0)
        self.assertLess(abs(1200 * np.log2(ours / peer)), 3.0)

    # Where the peer does not follow the message (FluidSynth 2.3 bends 200 cents
    # and leaves the dump's keys in equal temperament), ours against the table.
    def test_bend_range_with_cents(self):
        events = rpn(0, 0, 2, 50) + [(0, [0xE0, 0x7F, 0x7F]), (seconds(0.1), [0x90, 60, 100]),
                                     (seconds(0.9), [0x80, 60, 0])]
        ours, _ = self.pitch_of_both(events, 0.2)
        self.assertLess(abs(1200 * np.log2(ours / 441.0) - 250.0), 3.0)

    def test_nineteen_tone_bulk_dump(self):
        for key in (57, 63, 67):
            with self.subTest(key=key):
                events = [sysex(0, nineteen_tone_dump())] + rpn(0, 3, 0) + [
                    (seconds(0.1), [0x90, key, 100]), (seconds(0.9), [0x80, key, 0])]
                ours, _ = self.pitch_of_both(events, 0.2)
                self.assertLess(abs(1200 * np.log2(ours / 441.0) - 100.0 * (key - 60) * 12.0 / 19.0), 3.0)


@unittest.skipUnless(os.path.exists(REFERENCE), "needs fluidsynth")
class FilterPeerTest(unittest.TestCase):
    """The low-pass on a saw font (full velocity): the level of the band above
    6 kHz against the reference's where the standard and the reference agree
    (no resonance at any cutoff; a resonance's pass band and the slope above
    it), and the resonant peak where they do not: the standard's stands the
    resonance above the pass band, the reference's 3 dB less
    (bench/peer/filter_sweeps.py sweeps both)."""

    @staticmethod
    def band_difference(cutoff_cents, q_cb, low, high=RATE):
        events = [(seconds(0.1), [0x90, 60, 127]), (seconds(1.1), [0x80, 60, 0])]
        font = sine_font([{8: cutoff_cents, 9: q_cb}], shape="saw")
        levels = []
        for x in render_font_both(font, smf(events)):
            mono = onset_trimmed(x)[int(0.2 * RATE):int(0.8 * RATE)].mean(axis=1)
            power = np.abs(np.fft.rfft(mono * np.hanning(len(mono)))) ** 2
            freqs = np.fft.rfftfreq(len(mono), 1.0 / RATE)
            levels.append(10 * np.log10(np.sum(power[(freqs >= low) & (freqs < high)])))
        return levels[0] - levels[1] - FONT_LEVEL_OFFSET_DB

    def test_band_above_6_khz_as_the_reference_where_the_rules_agree(self):
        for cutoff, q in ((9000, 0), (11000, 0), (13000, 0), (9000, 100), (9000, 400), (10500, 200)):
            with self.subTest(cutoff=cutoff, q=q):
                self.assertLess(abs(self.band_difference(cutoff, q, 6000.0)), 1.0)

    def test_resonant_peak_stands_3_db_above_the_references(self):
        hertz = 8.17579891564 * 2 ** (11500 / 1200.0)
        difference = self.band_difference(11500, 100, hertz / 1.26, hertz * 1.26)
        self.assertTrue(1.5 < difference < 3.5, difference)



@unittest.skipUnless(os.path.exists(REFERENCE), "needs fluidsynth")
class ModulatorPeerTest(unittest.TestCase):
    """The default modulators on the sine font, against the reference: the
    vibrato depth from controller 1 and from channel pressure (50 cents at
    full), within 3 cents of the reference's."""

    @staticmethod
    def swing_cents(stereo):
        """Half the pitch's swing, from each period of the tone (upward zero
        crossings), over a second: the vibrato's depth."""
        x = stereo.mean(axis=1)[int(0.3 * RATE):int(1.3 * RATE)]
        rising = np.nonzero((x[:-1] < 0) & (x[1:] >= 0))[0]
        crossings = rising + x[rising] / (x[rising] - x[rising + 1])
        cents = 1200 * np.log2(RATE / np.diff(crossings) / 441.0)
        return (np.percentile(cents, 99) - np.percentile(cents, 1)) / 2

    def test_vibrato_depth_from_the_mod_wheel_and_pressure(self):
        for message in ([0xB0, 1, 127], [0xD0, 127]):
            with self.subTest(message=message):
                events = [(0, message), (seconds(0.1), [0x90, 60, 127]), (seconds(1.5), [0x80, 60, 0])]
                ours, peer = (onset_trimmed(x) for x in render_font_both(sine_font([{}]), smf(events)))
                depths = [self.swing_cents(x) for x in (ours, peer)]
                self.assertLess(abs(depths[0] - 50.0), 3.0, depths)
                self.assertLess(abs(depths[0] - depths[1]), 3.0, depths)


if __name__ == "__main__":
    unittest.main()
