"""Corpus rendering on a real Dask cluster: a scheduler and two worker
processes on this machine, songs good and broken, a worker killed mid-run."""
import csv
import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

import songs

distributed = pytest.importorskip("distributed")
from dask.distributed import Client  # noqa: E402

from quavelin import corpus  # noqa: E402

RATE = 22050
FONT_MARK = "quavelin.corpus: process"


class Cluster:
    """A scheduler and worker processes, each with its own log."""

    def __init__(self, folder: pathlib.Path, workers: int = 2):
        self.folder = folder
        self.file = folder / "scheduler.json"
        self.env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        self.scheduler = self.start("scheduler", ["scheduler", "--scheduler-file", str(self.file), "--port", "0",
                                                  "--no-dashboard", "--no-show"])
        deadline = time.monotonic() + 60
        while not self.file.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.workers = [self.start_worker(index) for index in range(workers)]
        self.client = Client(scheduler_file=str(self.file), timeout=60)
        self.client.wait_for_workers(workers, timeout=60)

    def start(self, name, arguments):
        log = open(self.folder / f"{name}.log", "ab")
        return subprocess.Popen(["/usr/bin/dask", *arguments], stdout=log, stderr=subprocess.STDOUT,
                                env=self.env, cwd=songs.DATA)

    def start_worker(self, index):
        return self.start(f"worker{index}", ["worker", "--scheduler-file", str(self.file), "--nworkers", "1",
                                             "--nthreads", "1", "--no-dashboard", "--no-nanny",
                                             "--name", f"worker{index}"])

    def log(self, index) -> str:
        return (self.folder / f"worker{index}.log").read_text(errors="replace")

    def close(self):
        self.client.close()
        for process in [*self.workers, self.scheduler]:
            if process.poll() is None:
                process.terminate()
        for process in [*self.workers, self.scheduler]:
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()


@pytest.fixture
def cluster(tmp_path):
    if not os.path.exists(songs.TIMGM6MB):
        pytest.skip("no TimGM6mb font")
    made = Cluster(tmp_path)
    yield made
    made.close()


def corpus_songs(folder: pathlib.Path, count=40, seconds=2):
    """count songs, every fifth broken, two of them sharing a name."""
    folder.mkdir()
    (folder / "again").mkdir()
    paths = []
    for index in range(count):
        name = "song.mid" if index in (3, 4) else f"s{index:02}.mid"
        path = folder / ("again" if index == 4 else "") / name
        if index % 5 == 1:
            path.write_bytes(b"MThd" + bytes(index))  # broken
        else:
            path.write_bytes(songs.scale(notes=seconds * 2, program=index % 20, beat_ticks=240,
                                         first_key=48 + index % 12))
        paths.append(str(path))
    paths.append(str(folder / "missing.mid"))
    return paths


def program_batch(songs_list, out_dir):
    # The program renders the same songs as one batch: the same names, the same bytes.
    os.makedirs(out_dir, exist_ok=True)
    subprocess.run([songs.program_path(), "-idq", "-Of", "-s", str(RATE), "-c",
                    os.path.join(songs.DATA, "quavelin.cfg"), "--soundfont", songs.TIMGM6MB, "--jobs", "2",
                    "-o", str(out_dir), *songs_list], cwd=songs.DATA, capture_output=True)


def read_manifest(out_dir):
    with open(os.path.join(out_dir, "manifest.csv"), newline="") as file:
        return list(csv.DictReader(file))


def render_corpus(cluster, song_list, out_dir, **extra):
    return corpus.render(song_list, out_dir, client=cluster.client, soundfont=songs.TIMGM6MB,
                         config=os.path.join(songs.DATA, "quavelin.cfg"), rate=RATE, progress=False, **extra)


def test_a_corpus_renders_as_the_programs_batch_with_broken_songs_as_rows(cluster, tmp_path):
    song_list = corpus_songs(tmp_path / "songs")
    out_dir = tmp_path / "out"
    rows = render_corpus(cluster, song_list, out_dir)
    reference = tmp_path / "program"
    program_batch(song_list, reference)

    assert rows == [{**row, "frames": int(row["frames"]), "seconds": float(row["seconds"])}
                    for row in read_manifest(out_dir)]
    assert [row["song"] for row in rows] == song_list
    broken = {index for index in range(40) if index % 5 == 1} | {40}
    for index, row in enumerate(rows):
        if index in broken:
            assert row["status"] == "failed" and row["error"] and row["output"] == "", row
            continue
        assert row["status"] == "rendered" and row["frames"] > RATE, row
        ours = (out_dir / row["output"]).read_bytes()
        assert ours == (reference / row["output"]).read_bytes(), row["output"]
    assert rows[3]["output"] == "song.flac" and rows[4]["output"] == "song-2.flac"
    assert sorted(os.listdir(out_dir)) == sorted([row["output"] for row in rows if row["output"]] +
                                                 ["manifest.csv"])
    for index in range(2):
        loads = [line for line in cluster.log(index).splitlines() if FONT_MARK in line]
        assert len(loads) == 1 and songs.TIMGM6MB in loads[0], cluster.log(index)


def test_a_song_past_the_limit_is_stopped_and_reported(cluster, tmp_path):
    long_song = tmp_path / "long.mid"
    long_song.write_bytes(songs.long_song(30))
    rows = render_corpus(cluster, [str(long_song)], tmp_path / "out", max_seconds=5)
    assert rows[0]["status"] == "stopped" and "stopped" in rows[0]["error"]
    assert os.listdir(tmp_path / "out") == ["manifest.csv"]


def test_a_worker_killed_mid_run_leaves_one_whole_file_and_row_per_song(cluster, tmp_path):
    song_list = corpus_songs(tmp_path / "songs", count=30, seconds=60)
    out_dir = tmp_path / "out"
    result = {}
    runner = threading.Thread(target=lambda: result.update(rows=render_corpus(cluster, song_list, out_dir)))
    runner.start()
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        done = [name for name in (os.listdir(out_dir) if out_dir.exists() else []) if name.endswith(".flac")]
        if len(done) >= 4:
            break
        time.sleep(0.05)
    assert len(done) < 24  # killed before the end
    cluster.workers[0].send_signal(signal.SIGKILL)
    cluster.workers[0].wait()
    cluster.workers.append(cluster.start_worker(2))  # the cluster gets a worker back
    runner.join(timeout=240)
    assert not runner.is_alive()

    rows = result["rows"]
    assert len(rows) == len(song_list) == len(read_manifest(out_dir))
    outputs = [row["output"] for row in rows if row["status"] == "rendered"]
    assert len(outputs) == len(set(outputs)) == len([i for i in range(30) if i % 5 != 1])
    assert sorted(os.listdir(out_dir)) == sorted(outputs + ["manifest.csv"])
    reference = tmp_path / "program"
    program_batch([song_list[0], song_list[2]], reference)
    for name in ("s00.flac", "s02.flac"):
        assert (out_dir / name).read_bytes() == (reference / name).read_bytes()


def test_the_command_line_renders_on_a_named_scheduler(cluster, tmp_path):
    song_list = corpus_songs(tmp_path / "songs", count=4)
    out_dir = tmp_path / "out"
    address = cluster.client.scheduler.address
    finished = subprocess.run([sys.executable, "-m", "quavelin.corpus", "--scheduler", address, "--soundfont",
                               songs.TIMGM6MB, "--config", os.path.join(songs.DATA, "quavelin.cfg"), "--rate",
                               str(RATE), "--format", "wav", "--labels", "--stems", "channel", "-o", str(out_dir),
                               *song_list],
                              capture_output=True, text=True, cwd=songs.DATA)
    assert finished.returncode == 0, finished.stderr
    assert "3 of 5 songs rendered" in finished.stdout
    statuses = [row["status"] for row in read_manifest(out_dir)]
    assert statuses == ["rendered", "failed", "rendered", "rendered", "failed"]
    assert (out_dir / "s00.wav").read_bytes()[:4] == b"RIFF"
    reference = tmp_path / "program"
    reference.mkdir()
    subprocess.run([songs.program_path(), "-idq", "-Ow", "-s", str(RATE), "-c", os.path.join(songs.DATA, "quavelin.cfg"),
                    "--soundfont", songs.TIMGM6MB, "--labels", "--stems", "channel", "-o", str(reference),
                    song_list[0]], check=True,
                   capture_output=True, cwd=songs.DATA)
    assert (out_dir / "s00.notes.csv").read_bytes() == (reference / "s00.notes.csv").read_bytes()
    for name in os.listdir(reference):
        if name.endswith(".wav"):
            assert (out_dir / name).read_bytes() == (reference / name).read_bytes(), name
    assert (out_dir / "s00.ch01.wav").exists()
    record = json.loads((out_dir / "s00.json").read_text())
    assert record["frames"] == (len((out_dir / "s00.wav").read_bytes()) - 44) // 4


def test_output_names_follow_the_programs_batch():
    assert corpus.output_names(["a/x.mid", "b/x.mid", "x.kar", "c/.hidden", "y"], "flac") == [
        "x.flac", "x-2.flac", "x-3.flac", ".hidden.flac", "y.flac"]
