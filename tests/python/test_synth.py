"""The Python package over the library: arrays, files, song sources, errors,
threads, processes and memory."""
import io
import os
import pathlib
import resource
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import quavelin
import songs

pytestmark = pytest.mark.usefixtures("in_data")

SONG = "joplin_maple_leaf_rag.mid"
RATE = 22050


@pytest.fixture
def in_data(monkeypatch):
    # The configuration names its patch folder relative to data/.
    monkeypatch.chdir(songs.DATA)


@pytest.fixture(scope="module")
def synth():
    os.chdir(songs.DATA)
    return quavelin.Synth(rate=RATE, config="quavelin.cfg")


@pytest.fixture(scope="module")
def font_synth():
    if not os.path.exists(songs.TIMGM6MB):
        pytest.skip("no TimGM6mb font")
    os.chdir(songs.DATA)
    return quavelin.Synth(rate=RATE, config="quavelin.cfg", soundfont=songs.TIMGM6MB)


def program_wave(tmp_path, song, *options):
    out = tmp_path / "program.wav"
    subprocess.run([songs.program_path(), "-idq", "-Ow", "-s", str(RATE), *options, "-o", str(out), song],
                   check=True, capture_output=True)
    return out


def wave_frames(path):
    return np.frombuffer(pathlib.Path(path).read_bytes()[44:], dtype=np.int16).reshape(-1, 2)


# ---- Arrays and files equal the program's ----

@pytest.mark.parametrize("fonts", ["patches", "TimGM6mb"])
def test_array_through_the_16_bit_conversion_is_the_programs_wave(tmp_path, synth, font_synth, fonts):
    use = synth if fonts == "patches" else font_synth
    options = [] if fonts == "patches" else ["--soundfont", songs.TIMGM6MB]
    frames = use.render(SONG)
    assert frames.dtype == np.float32 and frames.ndim == 2 and frames.shape[1] == 2
    expected = wave_frames(program_wave(tmp_path, SONG, *options))
    assert frames.shape == expected.shape
    assert np.array_equal(quavelin.to_s16(frames), expected)


def test_the_array_owns_the_rendered_buffer_without_a_copy(synth):
    frames = synth.render(SONG)
    assert frames.flags["C_CONTIGUOUS"] and not frames.flags["OWNDATA"]  # held by its buffer's capsule
    assert frames.base is not None and not isinstance(frames.base, np.ndarray)


@pytest.mark.parametrize("block", [1, 1000, 2048, 65536])
def test_blocks_join_to_the_whole_render(synth, block):
    whole = synth.render(SONG)
    if block == 1:
        first = list(zip(range(3000), synth.render_iter(SONG, frames=1)))
        assert np.array_equal(np.concatenate([b for _, b in first]), whole[:3000])
        return
    blocks = list(synth.render_iter(SONG, frames=block))
    assert all(len(b) == block for b in blocks[:-1]) and 0 < len(blocks[-1]) <= block
    assert np.array_equal(np.concatenate(blocks), whole)


def test_a_block_iterator_left_early_closes_its_song(synth):
    for _ in synth.render_iter(SONG):
        break
    assert len(synth.render(os.path.join(songs.TEST_SONGS, "smf_c_major_scale.mid"))) > 0


@pytest.mark.parametrize("mode,ending", [("w", "wav"), ("f", "flac"), ("r", "raw"), ("v", "ogg")])
def test_render_file_writes_the_programs_bytes(tmp_path, synth, mode, ending):
    out = tmp_path / f"song.{ending}"  # an Ogg stream's number comes from its file's name
    frames = synth.render_file(SONG, out)
    ours = out.read_bytes()
    subprocess.run([songs.program_path(), "-idq", f"-O{mode}", "-s", str(RATE), "-o", str(out), SONG],
                   check=True, capture_output=True)
    assert frames == len(synth.render(SONG))
    assert ours == out.read_bytes()


# ---- Songs as paths, bytes and file objects ----

def song_forms():
    path = os.path.join(songs.DATA, SONG)
    data = pathlib.Path(path).read_bytes()
    return {
        "str": lambda: path,
        "pathlib": lambda: pathlib.Path(path),
        "bytes": lambda: data,
        "bytearray": lambda: bytearray(data),
        "memoryview": lambda: memoryview(data),
        "file": lambda: open(path, "rb"),
        "BytesIO": lambda: io.BytesIO(data),
    }


@pytest.mark.parametrize("form", list(song_forms()))
def test_every_form_of_a_song_renders_the_same(synth, form):
    reference = synth.render(SONG)
    assert np.array_equal(synth.render(song_forms()[form]()), reference)


# ---- Errors ----

@pytest.mark.parametrize("make,error,text", [
    (lambda: quavelin.Synth(config="quavelin.cfg").render("no_such_song.mid"), FileNotFoundError, "no_such_song"),
    (lambda: quavelin.Synth(config="quavelin.cfg", soundfont="/no/such.sf2"), FileNotFoundError, "such.sf2"),
    (lambda: quavelin.Synth(config="/no/such.cfg"), FileNotFoundError, "such.cfg"),
    (lambda: quavelin.Synth(config="quavelin.cfg").render(b"MThd not a song at all"), quavelin.Error, "(memory)"),
    (lambda: quavelin.Synth(config="quavelin.cfg").render(b"RIFF"), quavelin.Error, "(memory)"),
    (lambda: quavelin.Synth(rate=100, config="quavelin.cfg"), quavelin.Error, "rate 100"),
    (lambda: quavelin.Synth(config="quavelin.cfg", polyphony=1000), quavelin.Error, "out of its range"),
    (lambda: quavelin.Synth(config="quavelin.cfg", no_such_option=1), TypeError, "no_such_option"),
    (lambda: quavelin.Synth(config="quavelin.cfg").render(42), TypeError, "a song is"),
    (lambda: quavelin.Synth(config="quavelin.cfg").render(io.StringIO("text")), TypeError, "binary"),
    (lambda: quavelin.Synth(config="quavelin.cfg").render_file(SONG, "/no/such/folder/out.wav"), quavelin.Error,
     "/no/such/folder/out.wav"),
], ids=["missing song", "missing font", "missing configuration", "broken song", "not a song", "bad rate",
        "option out of range", "unknown option", "not a song object", "text file", "unwritable file"])
def test_failures_raise_with_the_librarys_text(make, error, text):
    with pytest.raises(error) as raised:
        make()
    assert text in str(raised.value)


def test_library_errors_are_runtime_errors():
    assert issubclass(quavelin.Error, RuntimeError)


def test_a_synth_renders_on_after_a_failed_song(synth):
    with pytest.raises(quavelin.Error):
        synth.render(b"MThd broken")
    assert len(synth.render(SONG)) > 0


# ---- Threads and processes ----

def count_for(seconds):
    count, stop = 0, time.perf_counter() + seconds
    while time.perf_counter() < stop:
        count += 1
    return count


def test_a_python_thread_keeps_counting_while_another_renders(synth):
    song = songs.long_song(120)
    rendering = threading.Event()
    done = threading.Event()

    def render_on():
        own = quavelin.Synth(rate=RATE, config="quavelin.cfg")
        rendering.set()
        while not done.is_set():
            own.render(song)

    best_ratio = 0.0
    for _ in range(3):  # the machine is shared: the best of three rounds
        solo = count_for(0.3)
        done.clear()
        rendering.clear()
        worker = threading.Thread(target=render_on)
        worker.start()
        rendering.wait()
        beside = count_for(0.3)
        done.set()
        worker.join()
        best_ratio = max(best_ratio, beside / solo)
        if best_ratio >= 0.5:
            break
    assert best_ratio >= 0.5


def test_synths_on_two_threads_render_what_each_renders_alone(synth):
    alone = synth.render(SONG)
    results = [None, None]

    def render_into(index):
        results[index] = quavelin.Synth(rate=RATE, config="quavelin.cfg").render(SONG)

    threads = [threading.Thread(target=render_into, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(np.array_equal(result, alone) for result in results)


def run_python(code, *prefix):
    env = dict(os.environ, PATH="/usr/bin:/bin")  # no quavelin program to be found
    return subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(code)], cwd=songs.DATA, env=env,
                          check=True, capture_output=True, text=True)


def test_rendering_runs_no_program(tmp_path):
    if not os.path.exists("/usr/bin/strace"):
        pytest.skip("no strace")
    log = tmp_path / "execve.log"
    run_python(f"""
        import quavelin
        synth = quavelin.Synth(config="quavelin.cfg", soundfont={songs.TIMGM6MB!r})
        synth.render({SONG!r})
        synth.render_file({SONG!r}, {str(tmp_path / "song.flac")!r})
        """, "/usr/bin/strace", "-f", "-qq", "-e", "trace=execve", "-o", str(log))
    calls = [line for line in log.read_text().splitlines() if "execve(" in line]
    assert len(calls) == 1 and sys.executable.split("/")[-1] in calls[0]


def test_a_ten_minute_render_peaks_under_its_array_and_32_mb():
    result = run_python("""
        import resource, quavelin, songs
        synth = quavelin.Synth(rate=44100, config="quavelin.cfg")
        synth.render(songs.long_song(5))  # the instruments loaded
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        frames = synth.render(songs.long_song(600))
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        print(frames.nbytes, after - before, len(frames) / 44100)
        """)
    array_bytes, growth, seconds = result.stdout.split()
    assert float(seconds) >= 600
    assert int(growth) < int(array_bytes) + 32 * 1024 * 1024
