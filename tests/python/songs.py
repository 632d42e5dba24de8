"""Standard MIDI Files made for the tests, and the repository's places."""
import os
import struct

REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(REPOSITORY, "data")
TEST_SONGS = os.path.join(REPOSITORY, "tests", "data")
FONT_FOLDER = "/usr/share/sounds/sf2"
TIMGM6MB = os.path.join(FONT_FOLDER, "TimGM6mb.sf2")


def data_synth(rate, font, **options):
    """A synthesizer of data/quavelin.cfg, with TimGM6mb when font (the test is
    skipped without it); the current folder must be data/."""
    import pytest
    import quavelin

    if font and not os.path.exists(TIMGM6MB):
        pytest.skip("no TimGM6mb font")
    return quavelin.Synth(rate=rate, config="quavelin.cfg", soundfont=TIMGM6MB if font else None, **options)


# A note's label is its voices' own frames: the renders its frames are held
# against are asked for dry (without the reverb, chorus and limiter), where
# the reverb's tail would count as the note's.
DRY = {"reverb": 0, "chorus": 0, "limiter": 0}


def dry_synth(rate, font, **options):
    """data_synth with the effects and the limiter off."""
    return data_synth(rate, font, **{**DRY, **options})


def program_path():
    return os.environ.get("QUAVELIN_PROGRAM", os.path.join(REPOSITORY, "build", "quavelin"))


def variable_length(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


def smf(events, division=480):
    """A format-0 file of (delta ticks, event bytes), an end of track added."""
    track = b"".join(variable_length(delta) + data for delta, data in events) + b"\x00\xff\x2f\x00"
    return (b"MThd" + struct.pack(">IHHH", 6, 0, 1, division) +
            b"MTrk" + struct.pack(">I", len(track)) + track)


def smf_tracks(tracks, division=480):
    """A format-1 file of tracks, each a list of (delta ticks, event bytes)."""
    chunks = []
    for events in tracks:
        data = b"".join(variable_length(delta) + event for delta, event in events) + b"\x00\xff\x2f\x00"
        chunks.append(b"MTrk" + struct.pack(">I", len(data)) + data)
    return b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks), division) + b"".join(chunks)


def shared_channel_tracks():
    """A tempo track, then two tracks that play piano on channel 1 (other
    keys, a beat apart) and a track of drums: tracks 2 and 3 share a channel."""
    def notes(keys, velocity, channel=0, first=0, gap=240):
        events = []
        for index, key in enumerate(keys):
            events.append((first if index == 0 else gap, bytes([0x90 | channel, key, velocity])))
            events.append((gap, bytes([0x80 | channel, key, 0])))
        return events
    return smf_tracks([[(0, b"\xff\x51\x03\x07\xa1\x20")],
                       [(0, b"\xc0\x00")] + notes([60, 61, 62, 63, 64, 60, 61, 62], 90),
                       notes([48, 49, 50, 48, 49, 50, 48, 49], 80, first=120),
                       notes([36, 38, 36, 38], 100, channel=9, gap=480)])


def scale(notes=8, channel=0, program=0, beat_ticks=480, first_key=60):
    """A run of quarter notes up from first_key on one channel."""
    events = [(0, bytes([0xC0 | channel, program]))]
    for index in range(notes):
        key = first_key + index % 24
        events.append((0, bytes([0x90 | channel, key, 100])))
        events.append((beat_ticks, bytes([0x80 | channel, key, 0])))
    return smf(events)


def long_song(seconds, beat_ticks=480):
    """A note each half second (120 bpm) for the length asked."""
    return scale(notes=int(seconds * 2), beat_ticks=beat_ticks)


def four_channels(beats=40, beat_ticks=240):
    """Piano, guitar, flute and drums, every one from tick 0 (a song whose
    channels alone keep its timing: nothing silent at its start to skip)."""
    programs = [(0, 0), (1, 24), (2, 73), (9, 0)]
    timed = []
    for beat in range(beats):
        for channel, _ in programs:
            key = 35 + beat % 10 if channel == 9 else 36 + (beat * 7 + channel * 5) % 40
            timed.append((beat * beat_ticks, bytes([0x90 | channel, key, 90])))
            timed.append((beat * beat_ticks + beat_ticks * 5 // 6, bytes([0x80 | channel, key, 0])))
    timed.sort(key=lambda event: event[0])
    events = [(0, bytes([0xC0 | channel, program])) for channel, program in programs]
    last = 0
    for time, data in timed:
        events.append((time - last, data))
        last = time
    return smf(events)
