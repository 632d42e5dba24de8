#!/usr/bin/env python3
"""Second, separate computation of play lists, for the figures in corpus_test.cpp.

Written apart from the C++ reader and shaped differently: each track is parsed
into a Python list, the tracks are combined by sorting on (tick, -track, order)
(format 1) or by shifting each track to the list's last tick (format 2), and
the conversion uses Python's unbounded integers.

Settings are those of the test fixture: 22050 Hz, drum channels 10 and 16,
default program 0, no quiet channels, only tone bank 0 and drum set 0 defined,
reader state fresh for each file.

For every file it prints: name, play list events (PE_END included), length in
samples, and FNV-1a (64-bit) over the play list packed as 8 bytes per event
(int32 little-endian time, channel, type, a, b).

    python3 tests/midi/play_list_reference.py tests/data/*.mid
"""

import os
import sys

RATE = 22050
DRUM_CHANNELS = {9, 15}
DEFAULT_PROGRAM = 0
INT32_MAX = 2**31 - 1

NONE, NOTE_ON, NOTE_OFF, KEY_PRESSURE, VOLUME, PANNING, SUSTAIN, EXPRESSION = range(8)
PITCH_BEND, PROGRAM, TEMPO, BEND_RANGE, SOUND_OFF, CONTROLLER_RESET, NOTES_OFF = range(8, 15)
BANK_SELECT, END = 15, 99

CONTROLLER_EVENTS = {0: BANK_SELECT, 7: VOLUME, 10: PANNING, 11: EXPRESSION, 64: SUSTAIN,
                     120: SOUND_OFF, 121: CONTROLLER_RESET, 123: NOTES_OFF}


class Refused(Exception):
    pass


class Bytes:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def byte(self):
        """The next byte, or None at the end."""
        if self.pos >= len(self.data):
            return None
        self.pos += 1
        return self.data[self.pos - 1]

    def take(self, n):
        chunk = self.data[self.pos:self.pos + n]
        self.pos += len(chunk)
        return chunk

    def quantity(self):
        value = 0
        while True:
            b = self.byte()
            if b is None:
                return value
            value = ((value + (b & 0x7F)) & 0xFFFFFFFF)
            if b < 0x80:
                return value
            value = (value << 7) & 0xFFFFFFFF


class ReaderState:
    """Running status and parameter selection: kept from track to track."""

    def __init__(self):
        self.status_class, self.channel = 0, 0
        self.p, self.q = [0] * 16, [0] * 16
        self.registered = True


def parse_track(src, state, start_tick):
    """Events of one track as (tick, channel, type, a, b) up to its end-of-track."""
    if len(src.take(4)) != 4:
        raise Refused("track header")
    chunk_id = src.data[src.pos - 4:src.pos]
    if len(src.take(4)) != 4:
        raise Refused("track header")
    if chunk_id != b"MTrk":
        raise Refused("corrupt")
    tick, events = start_tick, []
    while True:
        tick = min(INT32_MAX, tick + src.quantity())
        status = src.byte()
        if status is None:
            raise Refused("read_midi_event")
        if status in (0xF0, 0xF7):
            src.take(src.quantity())
            continue
        if status == 0xFF:
            kind = src.byte() or 0
            length = src.quantity()
            if kind == 0x2F:
                return events
            if kind == 0x51:
                t = [src.byte() or 0 for _ in range(3)]
                events.append((tick, t[2], TEMPO, t[0], t[1]))
            else:
                src.take(length)  # texts and everything else make no event
            continue
        if status >= 0x80:
            state.status_class, state.channel = (status >> 4) - 8, status & 15
            first = (src.byte() or 0) & 0x7F
        else:
            first = status
        ch, cls = state.channel, state.status_class
        if cls in (0, 1, 2, 6):
            second = (src.byte() or 0) & 0x7F
            kind = {0: NOTE_OFF, 1: NOTE_ON, 2: KEY_PRESSURE, 6: PITCH_BEND}[cls]
            events.append((tick, ch, kind, first, second))
        elif cls == 4:
            events.append((tick, ch, PROGRAM, first, 0))
        elif cls == 3:
            value = (src.byte() or 0) & 0x7F
            if first in CONTROLLER_EVENTS:
                events.append((tick, ch, CONTROLLER_EVENTS[first], value, 0))
            elif first == 32 and value == 0:
                events.append((tick, ch, BANK_SELECT, 0, 0))
            elif first in (98, 99, 100, 101):
                if first in (99, 100):
                    state.p[ch] = value
                else:
                    state.q[ch] = value
                state.registered = first >= 100
            elif first == 6 and state.registered:
                sel = (state.p[ch], state.q[ch])
                if sel == (0, 0):
                    events.append((tick, ch, BEND_RANGE, value, 0))
                elif sel == (127, 127):
                    events.append((tick, ch, BEND_RANGE, 2, 0))
        # class 5 and class 7 make nothing


def tick_list(data):
    src = Bytes(data)
    if src.take(4) != b"MThd":
        raise Refused("not midi")
    length = int.from_bytes(src.take(4), "big")
    if length < 6:
        raise Refused("not midi")
    fmt, tracks, division = (int.from_bytes(src.take(2), "big") for _ in range(3))
    src.take(length - 6)
    if fmt > 2:
        raise Refused("format")
    if division & 0x8000:
        divisions = (256 - (division >> 8)) * (division & 0xFF)
    else:
        divisions = division
    if divisions == 0:
        raise Refused("division")
    if tracks >= 0x8000:
        tracks -= 0x10000
    state = ReaderState()
    keyed = []  # (tick, -track, order, event)
    last_tick = 0
    for t in range(1 if fmt == 0 else max(tracks, 0)):
        events = parse_track(src, state, last_tick if fmt == 2 else 0)
        for order, e in enumerate(events):
            key = (0, 0, len(keyed)) if fmt == 2 else (e[0], -t, order)
            keyed.append((key, e))
        if fmt == 2 and events:
            last_tick = events[-1][0]
    keyed.sort(key=lambda item: item[0])
    return divisions, [(0, 0, NONE, 0, 0)] + [e for _, e in keyed]


def rate_for(tempo, divisions):
    value = int(RATE * tempo * 0.065536 / divisions)
    return value >> 16, value & 0xFFFF


def play_list(divisions, nodes):
    bank, drum_set, program = [0] * 16, [0] * 16, [DEFAULT_PROGRAM] * 16
    whole, frac = rate_for(500000, divisions)
    lead_in, time, carry, previous = 2, 0, 0, 0
    out = []
    for tick, ch, kind, a, b in nodes:
        keep = True
        if kind == TEMPO:
            keep = False
        elif kind == PROGRAM and ch in DRUM_CHANNELS:
            a = 0 if a != 0 else a  # only drum set 0 is defined
            keep = a != drum_set[ch]
            drum_set[ch] = a
        elif kind == PROGRAM:
            keep = program[ch] != a
            program[ch] = a
        elif kind == BANK_SELECT:
            a = 0  # only tone bank 0 is defined
            keep = ch not in DRUM_CHANNELS and a != bank[ch]
        elif kind == NOTE_ON and lead_in:
            lead_in = 1
        d = tick - previous
        if d and not lead_in:
            carry = (carry + d * frac) & 0xFFFFFFFF  # unsigned 32-bit, wrapping
            time = max(-INT32_MAX - 1, min(INT32_MAX, time + whole * d + (carry >> 16)))
            carry &= 0xFFFF
        elif lead_in == 1:
            lead_in = 0
        if kind == TEMPO:
            whole, frac = rate_for((a << 16) | (b << 8) | ch, divisions)
        if keep:
            out.append((time, ch, kind, a, b))
        previous = tick
    out.append((time, 0, END, 0, 0))
    return out


def fnv1a(events):
    h = 0xCBF29CE484222325
    for time, ch, kind, a, b in events:
        for byte in (time & 0xFFFFFFFF).to_bytes(4, "little") + bytes((ch, kind, a, b)):
            h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def main():
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            data = f.read()
        name = os.path.basename(path)
        try:
            events = play_list(*tick_list(data))
        except Refused as why:
            print(f"{name}: refused ({why})")
            continue
        print(f'{{"{name}", {len(events)}, {events[-1][0]}, 0x{fnv1a(events):016X}u}},')


if __name__ == "__main__":
    main()
