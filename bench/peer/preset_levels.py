#!/usr/bin/python3
"""Preset levels against the reference SoundFont synthesizer (reverb and chorus
off, -g 0.5): programs 0, 4, 19, 24, 32, 40, 48, 56, 65, 73, 80, 89 of each of
Debian's three General MIDI fonts at velocities 32/64/127 and volumes (CC7)
50/100, one note each (C4, 1 s held, level over 0.1-0.9 s). Prints each
level difference and, per font and over all, their median and spread.

    /usr/bin/python3 bench/peer/preset_levels.py
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from peerlib import FONTS, RATE, db, onset_trimmed, render_both, rms, seconds, smf  # noqa: E402

PROGRAMS = [0, 4, 19, 24, 32, 40, 48, 56, 65, 73, 80, 89]
VELOCITIES = [32, 64, 127]
VOLUMES = [50, 100]
NOTE_SECONDS = 1.5


def sweep_song():
    """Every case one after the other, each on a channel of its own program."""
    events = []
    at = 0.0
    cases = []
    for program in PROGRAMS:
        for velocity in VELOCITIES:
            for volume in VOLUMES:
                events += [(seconds(at), [0xC0, program]), (seconds(at), [0xB0, 7, volume]),
                           (seconds(at + 0.05), [0x90, 60, velocity]), (seconds(at + 1.05), [0x80, 60, 0]),
                           (seconds(at + NOTE_SECONDS - 0.05), [0xB0, 120, 0])]  # no tail into the next
                cases.append((program, velocity, volume, at + 0.1))  # from the first note-on, where the renders are trimmed
                at += NOTE_SECONDS
    return smf(events), cases


def main():
    song, cases = sweep_song()
    everything = []
    for name, font in FONTS.items():
        if not os.path.exists(font):
            continue
        ours, reference = (onset_trimmed(x) for x in render_both(font, song))
        diffs = []
        for program, velocity, volume, start in cases:
            s = slice(int(start * RATE), int((start + 0.8) * RATE))
            a, b = db(rms(ours[s])), db(rms(reference[s]))
            if b < -70:
                continue  # the reference is silent there (a preset that does not sound at C4)
            diffs.append(a - b)
            print("%-9s program %3d velocity %3d volume %3d: %+.2f dB" % (name, program, velocity, volume, a - b))
        diffs.sort()
        everything += diffs
        print("%s: median %+.2f dB, %+.2f..%+.2f" % (name, diffs[len(diffs) // 2], diffs[0], diffs[-1]), flush=True)
    everything.sort()
    print("all: median %+.2f dB, %+.2f..%+.2f" % (everything[len(everything) // 2], everything[0], everything[-1]))


if __name__ == "__main__":
    main()
