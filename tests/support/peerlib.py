"""Side-by-side renders of Quavelin and the reference SoundFont synthesizer
(FluidSynth, run as a program, reverb and chorus off) and the measures the
comparisons use. Needs Debian's python3-numpy."""
import os
import struct
import subprocess
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # tests/support/..
QUAVELIN = os.path.abspath(os.environ.get("QUAVELIN", os.path.join(ROOT, "build", "quavelin")))
REFERENCE = "/usr/bin/fluidsynth"
DRY = ("--reverb", "off", "--chorus", "off", "--limiter", "off")  # what the reference's renders are
RATE = 44100
FONTS = {
    "FluidR3": "/usr/share/sounds/sf2/FluidR3_GM.sf2",
    "TimGM6mb": "/usr/share/sounds/sf2/TimGM6mb.sf2",
    "MuseScore": "/usr/share/sounds/sf3/MuseScore_General.sf3",
}


# ---- MIDI files ----

def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def smf(events, division=480, tempo=500000):
    """events: (tick, bytes) pairs in one track; 120 bpm at 480 ticks a beat."""
    body = b"\x00\xff\x51\x03" + tempo.to_bytes(3, "big")
    now = 0
    for tick, data in sorted(events, key=lambda e: e[0]):
        body += vlq(tick - now) + bytes(data)
        now = tick
    body += b"\x00\xff\x2f\x00"
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, division) + b"MTrk" + struct.pack(">I", len(body)) + body


def seconds(s):
    return int(round(s * 960))  # ticks at 480 a beat, 120 bpm


# ---- Renders ----

def read_float_wave(path):
    """A float WAVE file's frames (32- or 64-bit values), as float64 of shape (frames, channels)."""
    with open(path, "rb") as f:
        data = f.read()
    pos, channels, bits = 12, 2, 32
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], int.from_bytes(data[pos + 4:pos + 8], "little")
        if cid == b"fmt ":
            channels = int.from_bytes(data[pos + 10:pos + 12], "little")
            bits = int.from_bytes(data[pos + 22:pos + 24], "little")
        if cid == b"data":
            kind = "<f4" if bits == 32 else "<f8"
            return np.frombuffer(data[pos + 8:pos + 8 + size], dtype=kind).astype(np.float64).reshape(-1, channels)
        pos += 8 + size + (size & 1)
    raise RuntimeError(path + ": no data chunk")


def read_wave(path):
    with open(path, "rb") as f:
        data = f.read()
    pos = 12
    channels = 2
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if cid == b"fmt ":
            channels = struct.unpack("<H", data[pos + 10:pos + 12])[0]
        if cid == b"data":
            pcm = np.frombuffer(data[pos + 8:pos + 8 + size], dtype="<i2").astype(np.float64) / 32768.0
            return pcm.reshape(-1, channels)
        pos += 8 + size + (size & 1)
    raise RuntimeError(path + ": no data chunk")


def render_ours(font, song, work, extra=()):
    cfg = os.path.join(work, "quavelin.cfg")
    open(cfg, "w").close()
    out = os.path.join(work, "ours.wav")
    # Like with like: the reference renders with its effects off (-R 0 -C 0).
    subprocess.run([QUAVELIN, "-L", work, "-id", "-Ow", "-s", str(RATE), "-o", out, "--soundfont", font,
                    *DRY, *extra, song], cwd=work, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return read_wave(out)


def render_reference(font, song, work, gain=0.5):
    out = os.path.join(work, "reference.wav")
    subprocess.run([REFERENCE, "-ni", "-g", str(gain), "-R", "0", "-C", "0", "-r", str(RATE), "-F", out, font, song],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return read_wave(out)


def onset_trimmed(stereo, threshold=1e-4):
    """The render from its first audible frame: Quavelin starts a song at its
    first note, the reference at its time 0 (and a block late)."""
    loud = np.nonzero(np.abs(stereo).max(axis=1) > threshold)[0]
    return stereo[loud[0]:] if len(loud) else stereo


def render_both(font, midi_bytes=None, song=None, extra=()):
    with tempfile.TemporaryDirectory() as work:
        if song is None:
            song = os.path.join(work, "song.mid")
            with open(song, "wb") as f:
                f.write(midi_bytes)
        song = os.path.abspath(song)
        return render_ours(font, song, work, extra), render_reference(font, song, work)


# ---- Measures ----

def db(x):
    return 20.0 * np.log10(np.maximum(x, 1e-12))


def rms(x):
    return float(np.sqrt(np.mean(np.square(x)))) if len(x) else 0.0


def frame_levels(stereo, frame_seconds=1.0, floor=-60.0):
    mono = stereo.mean(axis=1)
    n = int(RATE * frame_seconds)
    count = len(mono) // n
    levels = [max(floor, db(rms(mono[i * n:(i + 1) * n]))) for i in range(count)]
    return np.array(levels)


def loudness_correlation(a, b):
    la, lb = frame_levels(a), frame_levels(b)
    n = min(len(la), len(lb))
    la, lb = la[:n], lb[:n]
    if np.std(la) == 0 or np.std(lb) == 0:
        return float("nan")
    return float(np.corrcoef(la, lb)[0, 1])


def lowpass_power(freqs, cutoff_hz):
    """The power response of a font voice's low-pass without resonance (a
    Butterworth made by the bilinear transform) at the cutoff."""
    ratio = np.tan(np.pi * freqs / RATE) / np.tan(np.pi * cutoff_hz / RATE)
    return 1.0 / (1.0 + ratio ** 4)


def velocity_cutoff_hz(velocity):
    """The cutoff the standard's default velocity-to-cutoff modulator gives a
    voice whose cutoff is the default (13500 absolute cents); None when that is
    at or above the highest a voice takes (0.45 of the rate): no filter."""
    hertz = 8.17579891564 * 2.0 ** ((13500.0 - 2400.0 * (127 - velocity) / 127.0) / 1200.0)
    return hertz if hertz < 0.45 * RATE else None


def centroid(stereo, low=20.0, high=20000.0, lowpass_hz=None):
    """The spectral centroid; with lowpass_hz, that of the sound passed
    through a voice's low-pass at that cutoff."""
    mono = stereo.mean(axis=1)
    n = 8192
    count = len(mono) // n
    if count == 0:
        return 0.0
    window = np.hanning(n)
    power = np.zeros(n // 2 + 1)
    for i in range(count):
        power += np.abs(np.fft.rfft(mono[i * n:(i + 1) * n] * window)) ** 2
    freqs = np.fft.rfftfreq(n, 1.0 / RATE)
    if lowpass_hz is not None:
        power *= lowpass_power(freqs, lowpass_hz)
    band = (freqs >= low) & (freqs <= high)
    return float(np.sum(freqs[band] * power[band]) / max(np.sum(power[band]), 1e-30))


def pitch_hz(mono, start, length):
    """The strongest partial's frequency, refined by parabolic interpolation."""
    x = mono[start:start + length] * np.hanning(length)
    spectrum = np.abs(np.fft.rfft(x, 8 * length))
    k = int(np.argmax(spectrum[1:])) + 1
    a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-30)
    shift = 0.5 * (a - c) / (a - 2 * b + c)
    return (k + shift) * RATE / (8 * length)


# ---- Small fonts ----

def _chunk(cid, body):
    return cid + struct.pack("<I", len(body)) + body + (b"\0" if len(body) & 1 else b"")


def _list(kind, chunks):
    body = kind + b"".join(chunks)
    return b"LIST" + struct.pack("<I", len(body)) + body


def _name(text):
    return text.encode()[:19].ljust(20, b"\0")


def sine_font(zones, rate=44100, frequency=441.0, key=60, shape="sine"):
    """A font of one preset (bank 0, program 0) whose instrument has one zone per
    entry of `zones`: a dict of generator number -> amount, and optional
    "sample": 0 mono, 1 left, 2 right (a pair linked to each other). The sample
    is a looped full-scale-ish sine (0.5) of 100 periods."""
    period = int(round(rate / frequency))
    frames = period * 100
    phase = np.arange(frames) / period
    if shape == "saw":
        wave = (0.5 * 32767 * (2 * (phase % 1.0) - 1)).astype("<i2")
    elif shape == "click":  # one sample, after the attack, in silence (play it unlooped: {54: 0})
        wave = np.zeros(frames, dtype="<i2")
        wave[period] = 16383
    else:
        wave = (0.5 * 32767 * np.sin(2 * np.pi * phase)).astype("<i2")
    smpl = b""
    headers = []
    for index, (name, kind, link) in enumerate([("mono", 1, 0), ("left", 4, 2), ("right", 2, 1)]):
        start = len(smpl) // 2
        smpl += wave.tobytes() + b"\0" * 92
        headers.append(_name(name) + struct.pack("<IIIIIBbHH", start, start + frames, start + period,
                                                 start + frames - period, rate, key, 0, link, kind))
    headers.append(_name("EOS") + b"\0" * 26)
    igen, ibag = b"", b""
    gens = 0
    for zone in zones:
        ibag += struct.pack("<HH", gens, 0)
        for oper, amount in sorted(((k, v) for k, v in zone.items() if k != "sample"), key=lambda kv: (kv[0] != 43, kv[0] != 44, kv[0])):
            if oper == "sample":
                continue
            igen += struct.pack("<Hh", oper, amount)
            gens += 1
        if 54 not in zone:
            igen += struct.pack("<Hh", 54, 1)
            gens += 1
        igen += struct.pack("<HH", 53, zone.get("sample", 0))
        gens += 1
    ibag += struct.pack("<HH", gens, 0)
    igen += b"\0\0\0\0"
    inst = _name("Sine") + struct.pack("<H", 0) + _name("EOI") + struct.pack("<H", len(zones))
    phdr = _name("Sine") + struct.pack("<HHHIII", 0, 0, 0, 0, 0, 0) + _name("EOP") + struct.pack("<HHHIII", 0, 0, 1, 0, 0, 0)
    pbag = struct.pack("<HH", 0, 0) + struct.pack("<HH", 1, 0)
    pgen = struct.pack("<HH", 41, 0) + b"\0\0\0\0"
    info = _list(b"INFO", [_chunk(b"ifil", struct.pack("<HH", 2, 1)), _chunk(b"isng", b"EMU8000\0"),
                           _chunk(b"INAM", b"Sine\0\0")])
    sdta = _list(b"sdta", [_chunk(b"smpl", smpl)])
    pdta = _list(b"pdta", [_chunk(b"phdr", phdr), _chunk(b"pbag", pbag), _chunk(b"pmod", b"\0" * 10),
                           _chunk(b"pgen", pgen), _chunk(b"inst", inst), _chunk(b"ibag", ibag),
                           _chunk(b"imod", b"\0" * 10), _chunk(b"igen", igen), _chunk(b"shdr", b"".join(headers))])
    body = b"sfbk" + info + sdta + pdta
    return b"RIFF" + struct.pack("<I", len(body)) + body


def render_font_both(font_bytes, midi_bytes, extra=()):
    with tempfile.TemporaryDirectory() as work:
        font = os.path.join(work, "font.sf2")
        with open(font, "wb") as f:
            f.write(font_bytes)
        song = os.path.join(work, "song.mid")
        with open(song, "wb") as f:
            f.write(midi_bytes)
        song = os.path.abspath(song)
        return render_ours(font, song, work, extra), render_reference(font, song, work)


# Quavelin's font level against the reference's at -g 0.5 (its level at -g 1
# would clip dense songs): every preset of the three fonts sits there.
FONT_LEVEL_OFFSET_DB = -4.3


def excerpt(song_bytes, limit_seconds):
    """The song's events of its first limit_seconds (by its tempo map), each
    track ended there: a short excerpt of a real song for the tests."""
    division = struct.unpack(">H", song_bytes[12:14])[0]
    tracks = []
    pos = 14
    while pos + 8 <= len(song_bytes):
        cid, size = song_bytes[pos:pos + 4], struct.unpack(">I", song_bytes[pos + 4:pos + 8])[0]
        if cid == b"MTrk":
            tracks.append(song_bytes[pos + 8:pos + 8 + size])
        pos += 8 + size
    parsed = [_events(t) for t in tracks]
    tempos = sorted((tick, data) for events in parsed for tick, data in events
                    if data[:2] == b"\xff\x51" and len(data) >= 6)
    limit = _tick_at(tempos, division, limit_seconds)
    out = b""
    for events in parsed:
        body, now, held = b"", 0, set()
        for tick, data in events:
            if tick > limit or data[:2] == b"\xff\x2f":
                continue
            body += vlq(tick - now) + data
            now = tick
            kind = data[0] & 0xF0
            if kind == 0x90 and data[2] > 0:
                held.add((data[0] & 15, data[1]))
            elif kind == 0x80 or kind == 0x90:
                held.discard((data[0] & 15, data[1]))
        # Every key still down is let go at the cut: the reference renders
        # until its voices have ended.
        body += vlq(max(0, limit - now))
        for channel, key in sorted(held):
            body += bytes([0x80 | channel, key, 0, 0])
        body += b"\xff\x2f\x00"
        out += b"MTrk" + struct.pack(">I", len(body)) + body
    return song_bytes[:10] + struct.pack(">H", len(parsed)) + song_bytes[12:14] + out


def _read_vlq(data, pos):
    """A variable-length quantity at pos, and the position after it."""
    value = 0
    while True:
        byte = data[pos]
        pos += 1
        value = (value << 7) | (byte & 0x7F)
        if byte < 0x80:
            return value, pos


def _events(track):
    """(absolute tick, complete event bytes with its status) of a track."""
    events, pos, tick, status = [], 0, 0, 0
    while pos < len(track):
        delta, pos = _read_vlq(track, pos)
        tick += delta
        first = track[pos]
        if first == 0xFF or first in (0xF0, 0xF7):
            start = pos
            length, pos = _read_vlq(track, pos + (2 if first == 0xFF else 1))
            pos += length
            events.append((tick, track[start:pos]))
            continue
        if first >= 0x80:
            status = first
            pos += 1
        size = 1 if (status & 0xF0) in (0xC0, 0xD0) else 2
        events.append((tick, bytes([status]) + track[pos:pos + size]))
        pos += size
    return events


def _tick_at(tempos, division, limit_seconds):
    tick, seconds_now, tempo = 0, 0.0, 500000
    for at, data in tempos:
        step = (at - tick) * tempo / 1e6 / division
        if seconds_now + step >= limit_seconds:
            break
        seconds_now += step
        tick, tempo = at, int.from_bytes(data[3:6], "big")
    return tick + int((limit_seconds - seconds_now) * 1e6 / tempo * division)
