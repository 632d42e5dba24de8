#!/usr/bin/python3
"""Corpus rendering, three ways, with a General MIDI font: the Python
package's Dask corpus with two worker processes, the program's --jobs 2, and
FluidSynth run once per song from multiprocessing.Pool(2) (loading the font
every time, as subprocess users do). Prints songs per second and CPU seconds
per song for each; effects at each renderer's defaults. WAVE files at 44100 Hz.

    bench/corpus.py                        # 200 songs, TimGM6mb; FluidSynth on 20 of them
    SONGS=200 FLUID_SONGS=40 FONT=/usr/share/sounds/sf2/FluidR3_GM.sf2 bench/corpus.py

Needs a build (build/quavelin and build/python: cmake --build build), the
patch set in data/, python3-distributed and fluidsynth.
"""
import multiprocessing
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "data")
PROGRAM = os.environ.get("QUAVELIN", os.path.join(ROOT, "build", "quavelin"))
PYTHON_PACKAGE = os.environ.get("QUAVELIN_PYTHON", os.path.join(ROOT, "build", "python"))
FONT = os.environ.get("FONT", "/usr/share/sounds/sf2/TimGM6mb.sf2")
SONGS = int(os.environ.get("SONGS", "200"))
FLUID_SONGS = int(os.environ.get("FLUID_SONGS", "20"))
RATE = 44100


def song_pool(folder, count):
    """count songs: the benchmark and test songs in turn, each under a name of its own."""
    sources = sorted(os.path.join(ROOT, "bench", "data", name) for name in os.listdir(os.path.join(ROOT, "bench", "data"))
                     if name.endswith(".mid") and name != "dense48.mid")
    sources += sorted(os.path.join(ROOT, "tests", "data", name) for name in os.listdir(os.path.join(ROOT, "tests", "data"))
                      if name.startswith("gm_"))
    sources.append(os.path.join(DATA, "joplin_maple_leaf_rag.mid"))
    os.makedirs(folder)
    songs = []
    for index in range(count):
        path = os.path.join(folder, f"song{index:03}.mid")
        os.symlink(sources[index % len(sources)], path)
        songs.append(path)
    return songs


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(run):
    cpu, start = children_cpu(), time.perf_counter()
    run()
    return time.perf_counter() - start, children_cpu() - cpu


def run_dask(songs, out):
    env = dict(os.environ, PYTHONPATH=PYTHON_PACKAGE)
    subprocess.run([sys.executable, "-m", "quavelin.corpus", "--workers", "2", "--soundfont", FONT, "--config",
                    os.path.join(DATA, "quavelin.cfg"), "--rate", str(RATE), "--format", "wav", "-o", out, *songs],
                   check=True, env=env, cwd=DATA, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_jobs(songs, out):
    os.makedirs(out)
    subprocess.run([PROGRAM, "-idq", "-Ow", "-s", str(RATE), "-c", os.path.join(DATA, "quavelin.cfg"),
                    "--soundfont", FONT, "--jobs", "2", "-o", out, *songs], check=True, cwd=DATA,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def fluid_one(arguments):
    song, out = arguments
    subprocess.run(["fluidsynth", "-ni", "-q", "-r", str(RATE), "-F", out, FONT, song], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_fluid(songs, out, cpu_box):
    os.makedirs(out)
    with multiprocessing.Pool(2) as pool:
        # Each pool process reports the CPU of the programs it ran, last value wins per process.
        cpu_box.extend(pool.map(fluid_one, [(song, os.path.join(out, f"{os.path.basename(song)}.wav"))
                                            for song in songs], chunksize=1))


def report(name, count, wall, cpu):
    print(f"{name:34} {count:4} songs  {count / wall:8.2f} songs/s  {cpu / count:7.3f} s CPU/song  ({wall:.1f} s)")
    return count / wall


def main():
    if shutil.which("fluidsynth") is None:
        sys.exit("fluidsynth is needed")
    work = tempfile.mkdtemp(prefix="quavelin-corpus-bench-")
    try:
        songs = song_pool(os.path.join(work, "songs"), SONGS)
        print(f"{SONGS} songs ({len(set(os.path.realpath(s) for s in songs))} different), font {FONT}, "
              f"{os.cpu_count()} cores, load {open('/proc/loadavg').read().split()[0]}")
        wall, cpu = timed(lambda: run_jobs(songs, os.path.join(work, "jobs")))
        jobs_rate = report("quavelin --jobs 2", SONGS, wall, cpu)
        wall, cpu = timed(lambda: run_dask(songs, os.path.join(work, "dask")))
        dask_rate = report("quavelin.corpus, Dask, 2 workers", SONGS, wall, cpu)
        fluid_cpu = []
        start = time.perf_counter()
        run_fluid(songs[:FLUID_SONGS], os.path.join(work, "fluid"), fluid_cpu)
        wall = time.perf_counter() - start
        # Per pool process the last value is the sum of what it ran.
        fluid_rate = report("FluidSynth, Pool(2), font per song", FLUID_SONGS, wall, sum(sorted(fluid_cpu)[-2:]))
        same = subprocess.run(["diff", "-r", "-x", "manifest.csv", os.path.join(work, "jobs"), os.path.join(work, "dask")],
                              stdout=subprocess.DEVNULL).returncode == 0
        print(f"Dask / --jobs 2: {dask_rate / jobs_rate:.2f}; quavelin --jobs 2 / FluidSynth: "
              f"{jobs_rate / fluid_rate:.1f}x; Dask and --jobs files identical: {'yes' if same else 'no'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
