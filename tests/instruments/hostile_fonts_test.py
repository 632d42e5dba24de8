"""Hostile SoundFonts: fonts made to cost time or memory (bag ranges that
overlap, a preset of N zones over an instrument of N zones, a FIFO, sample
headers that cover the same data many times, a million presets) and a preset
none of whose zones can sound. Each font is refused or loaded within a time
and memory limit with a message, a stop signal during a load ends the program
at once, and a preset that cannot sound leaves its program to the next font.

    QUAVELIN=build/quavelin /usr/bin/python3 -m unittest tests/instruments/hostile_fonts_test.py
    /usr/bin/python3 tests/instruments/hostile_fonts_test.py --write-seeds DIR   # small fonts for the fuzzer
"""
import os
import resource
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peerlib import QUAVELIN, ROOT, read_wave, seconds, sine_font, smf  # noqa: E402

import numpy as np  # noqa: E402

MEMORY_LIMIT = 64 << 20  # bytes of address space
TIME_LIMIT = float(os.environ.get("HOSTILE_FONT_SECONDS", "2"))
EXIT_SIGNAL_TERM = None  # what a stopped run returns, measured on an ordinary song

# ---- Font files ----

PHDR = struct.Struct("<20sHHHIII")  # name, program, bank, bag, library, genre, morphology
BAG = struct.Struct("<HH")          # generator index, modulator index
GEN = struct.Struct("<HH")          # operator, amount
INST = struct.Struct("<20sH")       # name, bag
SHDR = struct.Struct("<20sIIIIIBbHH")  # name, start, end, loop start, loop end, rate, key, cents, link, type
GEN_INSTRUMENT, GEN_SAMPLE_MODES, GEN_SAMPLE_ID = 41, 54, 53
SINE_FRAMES = 1000


def name(text):
    return text.encode()[:19].ljust(20, b"\0")


def chunk(cid, body):
    return cid + struct.pack("<I", len(body)) + body + (b"\0" if len(body) & 1 else b"")


def table(record, rows):
    return b"".join(record.pack(*row) for row in rows)


def sine_data():
    wave = (0.5 * 32767 * np.sin(2 * np.pi * np.arange(SINE_FRAMES) / 100.0)).astype("<i2")
    return wave.tobytes() + b"\0" * 92


def sample(label, start, end, kind=1):
    return (name(label), start, end, start, end, 44100, 60, 0, 0, kind)


def write_font(path, phdr, pbag, pgen, inst, ibag, igen, shdr, smpl=b"", smpl_size=None, version=2):
    """Writes a font of the given tables (each with its terminal record). With
    smpl_size, smpl is a hole of that many bytes: the file is sparse."""
    pdta_chunks = [chunk(b"phdr", phdr if isinstance(phdr, bytes) else table(PHDR, phdr)),
                   chunk(b"pbag", table(BAG, pbag)), chunk(b"pmod", b"\0" * 10),
                   chunk(b"pgen", table(GEN, pgen)), chunk(b"inst", table(INST, inst)),
                   chunk(b"ibag", table(BAG, ibag)), chunk(b"imod", b"\0" * 10),
                   chunk(b"igen", table(GEN, igen)), chunk(b"shdr", table(SHDR, shdr))]
    pdta = b"pdta" + b"".join(pdta_chunks)
    info = b"INFO" + chunk(b"ifil", struct.pack("<HH", version, 1)) + chunk(b"INAM", b"Hostile\0")
    size = len(smpl) if smpl_size is None else smpl_size
    size += size & 1
    sdta_size = 4 + 8 + size
    riff_size = 4 + (8 + len(info)) + (8 + sdta_size) + (8 + len(pdta))
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", riff_size) + b"sfbk")
        f.write(b"LIST" + struct.pack("<I", len(info)) + info)
        f.write(b"LIST" + struct.pack("<I", sdta_size) + b"sdta" + b"smpl" + struct.pack("<I", size))
        if smpl_size is None:
            f.write(smpl + (b"\0" if len(smpl) & 1 else b""))
        else:
            f.seek(size, os.SEEK_CUR)
        f.write(b"LIST" + struct.pack("<I", len(pdta)) + pdta)


def one_sine_instrument(samples=None, smpl=None, **options):
    """The instrument and sample tables of one instrument with one zone per sample."""
    samples = samples or [sample("sine", 0, SINE_FRAMES)]
    ibag = [(2 * i, 0) for i in range(len(samples) + 1)]
    igen = [g for i in range(len(samples)) for g in ((GEN_SAMPLE_MODES, 1), (GEN_SAMPLE_ID, i))] + [(0, 0)]
    shdr = samples + [(name("EOS"), 0, 0, 0, 0, 0, 0, 0, 0, 0)]
    return dict(inst=[(name("Sine"), 0), (name("EOI"), len(samples))], ibag=ibag, igen=igen, shdr=shdr,
                smpl=sine_data() if smpl is None else smpl, **options)


def preset(label, bag, program=0, bank=0):
    return (name(label), program, bank, bag, 0, 0, 0)


def overlapping_bags_font(path, presets=1000, bags=65534):
    """Every other preset's bag range runs from near the start of the bag table
    to its end, and the ones between run backwards."""
    phdr = [preset("p%d" % i, i // 2 if i % 2 == 0 else bags, program=i % 128) for i in range(presets)]
    write_font(path, phdr + [preset("EOP", bags)], [(b, 0) for b in range(bags + 1)],
               [(GEN_INSTRUMENT, 0)] * bags + [(0, 0)], **one_sine_instrument())


def overlapping_instrument_bags_font(path, instruments=1000, bags=65534):
    """The same for instruments: every other one's range runs to the end of the bag table."""
    inst = [(name("i%d" % i), i // 2 if i % 2 == 0 else bags) for i in range(instruments)]
    write_font(path, [preset("one", 0), preset("EOP", 1)], [(0, 0), (1, 0)], [(GEN_INSTRUMENT, 0), (0, 0)],
               inst=inst + [(name("EOI"), bags)], ibag=[(b, 0) for b in range(bags + 1)],
               igen=[(GEN_SAMPLE_ID, 0)] * bags + [(0, 0)],
               shdr=[sample("sine", 0, SINE_FRAMES), (name("EOS"), 0, 0, 0, 0, 0, 0, 0, 0, 0)], smpl=sine_data())


def zones_by_zones_font(path, zones=65000):
    """One preset of `zones` zones, all over the one instrument of `zones` zones."""
    write_font(path, [preset("wide", 0), preset("EOP", zones)], [(b, 0) for b in range(zones + 1)],
               [(GEN_INSTRUMENT, 0)] * zones + [(0, 0)], inst=[(name("wide"), 0), (name("EOI"), zones)],
               ibag=[(b, 0) for b in range(zones + 1)], igen=[(GEN_SAMPLE_ID, 0)] * zones + [(0, 0)],
               shdr=[sample("sine", 0, SINE_FRAMES), (name("EOS"), 0, 0, 0, 0, 0, 0, 0, 0, 0)], smpl=sine_data())


def one_preset(path, instrument):
    write_font(path, [preset("one", 0), preset("EOP", 1)], [(0, 0), (1, 0)], [(GEN_INSTRUMENT, 0), (0, 0)],
               **instrument)


def shared_samples_font(path, frames, headers=8, shift=0):
    """A sparse font whose sample headers all cover the same `frames` frames
    (with shift, each starts that many frames after the one before)."""
    samples = [sample("same%d" % i, i * shift, frames - (headers - i) * shift) for i in range(headers)]
    one_preset(path, one_sine_instrument(samples, smpl=b"", smpl_size=2 * frames + 92))


def samples_past_the_data_font(path):
    one_preset(path, one_sine_instrument([sample("past", 0, 1 << 20), sample("after", 1 << 21, 1 << 22)]))


def damaged_ogg_font(path):
    """A version 3 font whose one compressed sample is not an Ogg stream."""
    data = b"OggS" + bytes(range(256)) * 8
    one_preset(path, one_sine_instrument([sample("damaged", 0, len(data), kind=0x11)], smpl=data, version=3))


def many_presets_font(path, presets=10 ** 6):
    """One preset with a zone, then presets without any."""
    phdr = PHDR.pack(*preset("first", 0)) + PHDR.pack(*preset("empty", 1, program=1)) * (presets - 1)
    write_font(path, phdr + PHDR.pack(*preset("EOP", 1)), [(0, 0), (1, 0)], [(GEN_INSTRUMENT, 0), (0, 0)],
               **one_sine_instrument())


# ---- Runs ----

def sanitized(binary):
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def note_song(seconds_long=1.0, program=0, keys=(60,)):
    return smf([(0, [0xC0, program])] + [(seconds(0.05), [0x90, key, 100]) for key in keys] +
               [(seconds(seconds_long), [0x80, key, 0]) for key in keys])


class Run:
    """A run's exit status, time, messages (the text interface says them on
    standard output, errors of the start-up on standard error) and render."""
    def __init__(self, status, seconds_taken, said, output):
        self.status, self.seconds, self.said, self.output = status, seconds_taken, said, output


class HostileFontTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work_directory = tempfile.TemporaryDirectory()
        cls.work = cls.work_directory.name
        open(os.path.join(cls.work, "quavelin.cfg"), "w").close()  # no patches: fonts alone play
        cls.song = cls.file("song.mid", note_song())
        cls.limited = not sanitized(QUAVELIN)
        cls.time_limit = TIME_LIMIT * (1 if cls.limited else 10)
        cls.missing = cls.run_with([os.path.join(cls.work, "absent.sf2")])

    @classmethod
    def tearDownClass(cls):
        cls.work_directory.cleanup()

    @classmethod
    def file(cls, filename, data):
        path = os.path.join(cls.work, filename)
        with open(path, "wb") as f:
            f.write(data)
        return path

    @classmethod
    def run_with(cls, fonts, extra=(), song=None, limited=True):
        out = os.path.join(cls.work, "out.wav")
        if os.path.exists(out):
            os.remove(out)
        command = [QUAVELIN, "-L", cls.work, "-id", "-Ow", "-s", "44100", "-o", out, *extra]
        for font in fonts:
            command += ["--soundfont", font]
        start = time.monotonic()
        done = subprocess.run(command + [song or cls.song], cwd=cls.work, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=5 * cls.time_limit,
                              preexec_fn=limit_memory if limited and cls.limited else None)
        taken = time.monotonic() - start
        output = read_wave(out) if os.path.exists(out) and os.path.getsize(out) > 44 else None
        return Run(done.returncode, taken, done.stdout.decode(errors="replace"), output)

    def assert_bounded(self, run, font, status):
        self.assertLess(run.seconds, self.time_limit, font)
        self.assertEqual(run.status, status, run.said[-2000:])
        self.assertNotIn("AddressSanitizer", run.said)
        self.assertNotIn("runtime error", run.said)

    def test_each_hostile_font_is_refused_or_loaded_in_time_and_memory(self):
        # (font, writer, what must be said, exit status: 0 when the font plays the song)
        cases = [
            ("overlapping_bags.sf2", overlapping_bags_font, "skipped (expected bag indices", 0),
            ("overlapping_instrument_bags.sf2", overlapping_instrument_bags_font,
             "has no zones (expected bag indices from", 0),
            ("zones_by_zones.sf2", zones_by_zones_font, None, 0),
            ("shared_16mb.sf2", lambda p: shared_samples_font(p, 8 << 20), None, 0),
            ("shared_256mb.sf2", lambda p: shared_samples_font(p, 128 << 20), None, None),
            ("shifted_16mb.sf2", lambda p: shared_samples_font(p, 8 << 20, shift=1), "overlaps samples loaded before",
             0),
            ("past_the_data.sf2", samples_past_the_data_font, "expected a playable zone", self.missing.status),
            ("damaged_ogg.sf3", damaged_ogg_font, "can't load sample", self.missing.status),
        ]
        for filename, writer, said, status in cases:
            with self.subTest(font=filename):
                path = os.path.join(self.work, filename)
                writer(path)
                run = self.run_with([path])
                if status is None:  # loads, or runs out of memory under the limit and says so
                    status = 0 if "can't load sample" not in run.said else self.missing.status
                self.assert_bounded(run, filename, status)
                if said:
                    self.assertIn(said, run.said)
                    self.assertIn(path, run.said)
                if filename.startswith("shared_16mb"):
                    self.assertNotIn("can't load sample", run.said)  # one copy of the data fits
                os.remove(path)

    def test_a_fifo_is_refused_before_it_is_opened(self):
        path = os.path.join(self.work, "fifo.sf2")
        os.mkfifo(path)
        try:
            run = self.run_with([path])
        finally:
            os.remove(path)
        self.assert_bounded(run, "fifo", self.missing.status)
        self.assertIn(path + ": not a regular file", run.said)

    def test_a_preset_with_no_playable_zone_leaves_its_program_to_the_next_font(self):
        good = self.file("good.sf2", sine_font([{}]))
        alone = self.run_with([good])
        self.assertEqual(alone.status, 0, alone.said)
        self.assertGreater(np.abs(alone.output).max(), 0.01)
        for filename, writer in (("past.sf2", samples_past_the_data_font), ("damaged.sf3", damaged_ogg_font)):
            with self.subTest(font=filename):
                bad = os.path.join(self.work, filename)
                writer(bad)
                run = self.run_with([good, bad])  # the later font would win
                self.assertEqual(run.status, 0, run.said)
                self.assertIsNotNone(run.output)
                self.assertTrue(np.array_equal(run.output, alone.output))

    def test_a_preset_with_no_playable_zone_leaves_its_program_to_the_patch(self):
        patches = os.path.join(ROOT, "data")
        if not os.path.exists(os.path.join(patches, "freepats")):
            self.skipTest("no patches in data/freepats")
        bad = os.path.join(self.work, "past.sf2")
        samples_past_the_data_font(bad)
        with_patch = ["-L", patches, "-c", os.path.join(patches, "quavelin.cfg")]
        alone = self.run_with([], extra=with_patch, limited=False)
        run = self.run_with([bad], extra=with_patch, limited=False)
        self.assertEqual(run.status, alone.status, run.said)
        self.assertIsNotNone(alone.output)
        self.assertGreater(np.abs(alone.output).max(), 0.01)
        self.assertTrue(np.array_equal(run.output, alone.output))

    def test_a_million_presets_say_a_bounded_number_of_lines_at_quiet(self):
        path = os.path.join(self.work, "many.sf2")
        many_presets_font(path)
        run = self.run_with([path], extra=["-idq"])
        os.remove(path)
        self.assertLess(run.seconds, self.time_limit, run.said[-2000:])
        self.assertEqual(run.status, 0, run.said[-2000:])
        lines = run.said.splitlines()
        self.assertLessEqual(len(lines), 40, "\n".join(lines[:60]))
        self.assertTrue(any("more" in line for line in lines), run.said)

    def test_a_stop_signal_during_a_long_load_ends_the_program_at_once(self):
        # The signal comes while the fonts load (N x N zones, then a million
        # presets) or, should they be read by then, while a long chord of the
        # second's looped sine renders: either way the program ends within a
        # second, as for a stop.
        fonts = [os.path.join(self.work, name) for name in ("stop_zones.sf2", "stop_many.sf2")]
        zones_by_zones_font(fonts[0])
        many_presets_font(fonts[1])
        song = self.file("long.mid", note_song(seconds_long=600.0, keys=range(36, 84)))
        out = os.path.join(self.work, "stopped.wav")
        command = [QUAVELIN, "-L", self.work, "-idq", "-Ow", "-o", out, "--soundfont", fonts[0], "--soundfont",
                   fonts[1], song]
        process = subprocess.Popen(command, cwd=self.work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(0.1)
        process.send_signal(signal.SIGTERM)
        sent = time.monotonic()
        try:
            _, stderr = process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            self.fail("still running 30 s after SIGTERM")
        self.assertLess(time.monotonic() - sent, 1.0 * (1 if self.limited else 10))
        self.assertNotEqual(process.returncode, 0, stderr.decode(errors="replace"))
        self.assertGreater(process.returncode, 0)  # ended by itself, not by the signal's default action
        for path in fonts:
            os.remove(path)


def write_seeds(directory):
    """Small forms of the hostile fonts, as seeds for the font fuzz target."""
    os.makedirs(directory, exist_ok=True)
    writers = {"overlapping_bags.sf2": lambda p: overlapping_bags_font(p, presets=40, bags=200),
               "overlapping_instrument_bags.sf2": lambda p: overlapping_instrument_bags_font(p, 40, 200),
               "zones_by_zones.sf2": lambda p: zones_by_zones_font(p, zones=300),
               "shared_samples.sf2": lambda p: shared_samples_font(p, 4096),
               "shifted_samples.sf2": lambda p: shared_samples_font(p, 4096, shift=1),
               "past_the_data.sf2": samples_past_the_data_font,
               "damaged_ogg.sf3": damaged_ogg_font,
               "many_presets.sf2": lambda p: many_presets_font(p, presets=300)}
    for filename, writer in writers.items():
        writer(os.path.join(directory, filename))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--write-seeds":
        write_seeds(sys.argv[2])
    else:
        unittest.main()
