#!/usr/bin/python3
"""Dense "black MIDI" songs for the SoundFont voice pool's benchmark, written
deterministically (fixed seeds): standard library only.

  bench/black_midi.py bursts OUT.mid [SECONDS]   bursts of 1 to 40 notes every
        25 ms over 15 channels and drums (30 s by default), each note 20 to 250 ms
  bench/black_midi.py million OUT.mid [PARTS]   1,000,000 notes over 3 minutes
        (5556 a second, 10 to 80 ms each), in one file; with PARTS, in that
        many files of consecutive time named OUT-1.mid ... OUT-PARTS.mid
"""
import random
import struct
import sys

DIVISION = 480          # ticks a beat, at 120 bpm: 960 ticks a second
TICKS_PER_SECOND = 960
PROGRAMS = [0, 4, 6, 11, 16, 19, 24, 33, 40, 48, 52, 56, 61, 73, 80, 88]  # channel n plays PROGRAMS[n]


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def song(notes):
    """notes: (start seconds, length seconds, channel, key, velocity). One track, format 0."""
    events = []
    for channel, program in enumerate(PROGRAMS):
        if channel != 9:
            events.append((0, 0, bytes([0xC0 | channel, program])))
    for start, length, channel, key, velocity in notes:
        on = int(round(start * TICKS_PER_SECOND))
        off = max(on + 1, int(round((start + length) * TICKS_PER_SECOND)))
        events.append((on, 2, bytes([0x90 | channel, key, velocity])))
        events.append((off, 1, bytes([0x80 | channel, key, 0])))  # a tick's note-offs before its note-ons
    events.sort(key=lambda e: (e[0], e[1]))
    body = bytearray(b"\x00\xff\x51\x03\x07\xa1\x20")  # 500000 us a beat
    now = 0
    for tick, _, data in events:
        body += vlq(tick - now) + data
        now = tick
    body += b"\x00\xff\x2f\x00"
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, DIVISION) + b"MTrk" + struct.pack(">I", len(body)) + bytes(body)


def note_of(rng, start, shortest, longest):
    channel = rng.randrange(16)
    key = rng.randrange(35, 82) if channel == 9 else rng.randrange(24, 109)
    return (start, rng.uniform(shortest, longest), channel, key, rng.randrange(40, 128))


def bursts(seconds):
    rng = random.Random(29)
    notes = []
    for k in range(int(seconds * 40)):
        start = k * 0.025
        notes += [note_of(rng, start, 0.020, 0.250) for _ in range(rng.randint(1, 40))]
    return notes


def million(parts):
    rng = random.Random(1000000)
    total, seconds = 1000000, 180.0
    starts = sorted(rng.uniform(0.0, seconds) for _ in range(total))
    per_part = seconds / parts
    songs = [[] for _ in range(parts)]
    for start in starts:
        part = min(int(start / per_part), parts - 1)
        songs[part].append(note_of(rng, start - part * per_part, 0.010, 0.080))
    return songs


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("bursts", "million"):
        sys.exit(__doc__)
    if sys.argv[1] == "bursts":
        with open(sys.argv[2], "wb") as f:
            f.write(song(bursts(float(sys.argv[3]) if len(sys.argv) > 3 else 30.0)))
        return
    if len(sys.argv) <= 3:
        with open(sys.argv[2], "wb") as f:
            f.write(song(million(1)[0]))
        return
    stem = sys.argv[2][:-4] if sys.argv[2].endswith(".mid") else sys.argv[2]
    for index, notes in enumerate(million(int(sys.argv[3])), 1):
        with open("%s-%d.mid" % (stem, index), "wb") as f:
            f.write(song(notes))


if __name__ == "__main__":
    main()
