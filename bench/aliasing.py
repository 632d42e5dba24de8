#!/usr/bin/python3
"""The SoundFont voices' resampling quality: the aliasing floor (the strongest
component that is not the tone, in dB under the tone) of each interpolation
method, beside the reference synthesizer's 4th- and 7th-order methods, for
two looped sine samples (built here): one played three octaves above its root, and one
recorded at 22050 Hz played at its root. Rendered at 48000 Hz in floating
point (the library's quavelin_render_f32, the reference's float WAVE files),
so that 16-bit rounding does not hide the floors.
Usage: bench/aliasing.py [path/to/libquavelin.so]"""
import ctypes
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import peerlib  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RATE = 48000
OPT_INTERPOLATION = 15
METHODS = ["linear", "cubic", "sinc"]
PEER_ORDERS = [4, 7]

LOOP_FRAMES = 2000
CASES = [
    # name, sample rate, cycles in the loop, root key, played key
    ("sine 3 octaves above its root (44.1 kHz sample, 507 Hz played at 4057 Hz)", 44100, 23, 60, 96),
    ("22.05 kHz sample at its root (5072 Hz)", 22050, 460, 60, 60),
]


def looped_sine_font(rate, cycles, key):
    """A font of one preset and one zone: a looped sine at half scale whose
    loop of LOOP_FRAMES frames holds `cycles` periods, so that images and
    folded components fall between the tone's harmonics."""
    wave = (0.5 * 32767 * np.sin(2 * np.pi * cycles * np.arange(3 * LOOP_FRAMES) / LOOP_FRAMES)).astype("<i2")
    smpl = wave.tobytes() + b"\0" * 92
    shdr = peerlib._name("sine") + struct.pack("<IIIIIBbHH", 0, len(wave), LOOP_FRAMES, 2 * LOOP_FRAMES, rate, key,
                                                0, 0, 1)
    shdr += peerlib._name("EOS") + b"\0" * 26
    igen = struct.pack("<Hh", 54, 1) + struct.pack("<HH", 53, 0) + b"\0\0\0\0"
    ibag = struct.pack("<HH", 0, 0) + struct.pack("<HH", 2, 0)
    inst = peerlib._name("Sine") + struct.pack("<H", 0) + peerlib._name("EOI") + struct.pack("<H", 1)
    phdr = (peerlib._name("Sine") + struct.pack("<HHHIII", 0, 0, 0, 0, 0, 0) + peerlib._name("EOP") +
            struct.pack("<HHHIII", 0, 0, 1, 0, 0, 0))
    pbag = struct.pack("<HH", 0, 0) + struct.pack("<HH", 1, 0)
    pgen = struct.pack("<HH", 41, 0) + b"\0\0\0\0"
    chunk, listed = peerlib._chunk, peerlib._list
    info = listed(b"INFO", [chunk(b"ifil", struct.pack("<HH", 2, 1)), chunk(b"isng", b"EMU8000\0"),
                            chunk(b"INAM", b"Sine\0\0")])
    sdta = listed(b"sdta", [chunk(b"smpl", smpl)])
    pdta = listed(b"pdta", [chunk(b"phdr", phdr), chunk(b"pbag", pbag), chunk(b"pmod", b"\0" * 10),
                            chunk(b"pgen", pgen), chunk(b"inst", inst), chunk(b"ibag", ibag),
                            chunk(b"imod", b"\0" * 10), chunk(b"igen", igen), chunk(b"shdr", shdr)])
    body = b"sfbk" + info + sdta + pdta
    return b"RIFF" + struct.pack("<I", len(body)) + body


def floor_db(stereo):
    """The strongest component that is neither the tone nor one of its
    harmonics (the sample's own 16-bit rounding puts those in every render),
    in dB under the tone, over a steady second of the left channel."""
    x = stereo[int(0.3 * RATE):int(1.3 * RATE), 0]
    window = np.kaiser(len(x), 20.0)
    spectrum = np.abs(np.fft.rfft(x * window)) ** 2
    peak = int(np.argmax(spectrum))
    tone = spectrum[max(peak - 20, 0):peak + 21].sum()
    rest = spectrum.copy()
    for harmonic in range(peak, len(rest), peak):
        rest[max(harmonic - 30, 0):harmonic + 31] = 0.0
    rest[:30] = 0.0  # DC and the envelope's own movement
    return 10.0 * np.log10(rest.max() / tone)


def render_ours(lib, font, song, method, work):
    config = os.path.join(work, "empty.cfg")
    open(config, "w").close()
    synth = lib.quavelin_new(config.encode(), RATE, 0)
    assert synth, lib.quavelin_error(None)
    assert lib.quavelin_set_option(synth, OPT_INTERPOLATION, METHODS.index(method)) == 0
    assert lib.quavelin_add_soundfont(synth, font.encode()) == 0
    handle = lib.quavelin_open_file(synth, song.encode())
    assert handle, lib.quavelin_error(synth)
    chunks = []
    buffer = (ctypes.c_float * (2 * 4096))()
    while True:
        n = lib.quavelin_render_f32(handle, buffer, 4096)
        if n <= 0:
            break
        chunks.append(np.frombuffer(buffer, dtype=np.float32, count=2 * n).astype(np.float64).copy())
    lib.quavelin_close(handle)
    lib.quavelin_delete(synth)
    return np.concatenate(chunks).reshape(-1, 2)


def render_peer(font, song, order, work):
    commands = os.path.join(work, "interp.txt")
    with open(commands, "w") as f:
        f.write("interp %d\n" % order)
    out = os.path.join(work, "peer.wav")
    subprocess.run([peerlib.REFERENCE, "-ni", "-g", "0.5", "-R", "0", "-C", "0", "-r", str(RATE), "-O", "float",
                    "-T", "wav", "-f", commands, "-F", out, font, song],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return peerlib.read_float_wave(out)


def load_library(path):
    lib = ctypes.CDLL(path)
    lib.quavelin_new.restype = ctypes.c_void_p
    lib.quavelin_new.argtypes = [ctypes.c_char_p, ctypes.c_uint, ctypes.c_uint]
    lib.quavelin_error.restype = ctypes.c_char_p
    lib.quavelin_error.argtypes = [ctypes.c_void_p]
    lib.quavelin_set_option.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_long]
    lib.quavelin_add_soundfont.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.quavelin_open_file.restype = ctypes.c_void_p
    lib.quavelin_open_file.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.quavelin_render_f32.restype = ctypes.c_long
    lib.quavelin_render_f32.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_long]
    lib.quavelin_close.argtypes = [ctypes.c_void_p]
    lib.quavelin_delete.argtypes = [ctypes.c_void_p]
    return lib


def main():
    lib = load_library(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "libquavelin.so"))
    print("| case | " + " | ".join(METHODS) + " | " + " | ".join("peer order %d" % o for o in PEER_ORDERS) + " |")
    print("|---" * (1 + len(METHODS) + len(PEER_ORDERS)) + "|")
    for name, rate, cycles, root, key in CASES:
        with tempfile.TemporaryDirectory() as work:
            font = os.path.join(work, "sine.sf2")
            with open(font, "wb") as f:
                f.write(looped_sine_font(rate, cycles, root))
            song = os.path.join(work, "song.mid")
            with open(song, "wb") as f:
                f.write(peerlib.smf([(0, bytes([0x90, key, 100])), (peerlib.seconds(1.6), bytes([0x80, key, 0]))]))
            ours = ["%.1f" % floor_db(render_ours(lib, font, song, m, work)) for m in METHODS]
            peer = ["%.1f" % floor_db(render_peer(font, song, o, work)) for o in PEER_ORDERS]
        print("| " + name + " | " + " | ".join(ours) + " | " + " | ".join(peer) + " |")


if __name__ == "__main__":
    main()
