#!/usr/bin/python3
"""A two-octave portamento glide (key 45 to 69, legato, controller 65 on) at
controller 5 = 64 and 127, rendered by this program and by FluidSynth with a
General MIDI font's ocarina (program 80, a near-sine): the pitch every 10 ms
by autocorrelation over 40 ms, and when it comes within 10 cents of the top.

  /usr/bin/python3 bench/peer/portamento_glide.py [FONT] [QUAVELIN]
"""
import os
import struct
import subprocess
import sys
import tempfile
import wave

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FONT = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/sounds/sf2/FluidR3_GM.sf2"
PROGRAM = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "build", "quavelin")
RATE = 22050


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, (n & 0x7F) | 0x80)
        n >>= 7
    return bytes(out)


def write_song(path, events):
    track = b"".join(vlq(d) + b for d, b in events) + b"\x00\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", len(track)) + track)


def left_channel(path):
    w = wave.open(path)
    x = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).reshape(-1, w.getnchannels())[:, 0]
    return x.astype(float)


def pitch_track(x, start, duration, target_hz):
    out, t = [], start
    while t < start + duration:
        a = int(t * RATE)
        seg = x[a:a + int(0.04 * RATE)]
        if len(seg) < 100:
            break
        seg = seg - seg.mean()
        ac = np.correlate(seg, seg, "full")[len(seg) - 1:]
        lo, hi = int(RATE / (target_hz * 1.5)), int(RATE / (target_hz / 4.5))
        k = lo + int(np.argmax(ac[lo:hi]))
        y0, y1, y2 = ac[k - 1], ac[k], ac[k + 1]
        if y0 - 2 * y1 + y2 != 0:
            k = k + 0.5 * (y0 - y2) / (y0 - 2 * y1 + y2)
        out.append((t - start + 0.02, 1200 * np.log2(RATE / k / target_hz)))
        t += 0.01
    return out


def main():
    work = tempfile.mkdtemp()
    song, ours, peer = (os.path.join(work, n) for n in ("glide.mid", "ours.wav", "peer.wav"))
    print("cc5  renderer     within 10 cents of the top after")
    for cc5 in (64, 127):
        hold = 96 * 2 * 18  # 18 s: FluidSynth's glide at 127 takes 16 s
        write_song(song, [(0, bytes([0xC0, 79])), (0, bytes([0xB0, 5, cc5])), (0, bytes([0xB0, 65, 127])),
                          (0, bytes([0x90, 45, 100])), (96, bytes([0x90, 69, 100])), (0, bytes([0x80, 45, 0])),
                          (hold, bytes([0x80, 69, 0]))])
        subprocess.run(["fluidsynth", "-ni", "-g", "0.5", "-r", str(RATE), "-F", peer, "-T", "wav", FONT, song],
                       capture_output=True, check=True)
        subprocess.run([PROGRAM, "-idq", "-Ow", "-s", str(RATE), "--soundfont", FONT, "-o", ours, song],
                       capture_output=True, check=True, cwd=os.path.join(ROOT, "data"))
        for name, path in (("quavelin", ours), ("FluidSynth", peer)):
            track = pitch_track(left_channel(path), 0.5, 17.0, 440.0)
            reached = next((t for t, c in track if c > -10), None)
            print(f"{cc5:3d}  {name:10s}  {reached:.2f} s" if reached is not None else f"{cc5:3d}  {name:10s}  never")


if __name__ == "__main__":
    main()
