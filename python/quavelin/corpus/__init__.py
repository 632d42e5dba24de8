"""Rendering a corpus of songs on a Dask cluster.

Each song is a task. A worker process keeps one synthesizer per set of
settings (rate, configuration, fonts, options), loaded on its first song and
reused for every later one; a song's file is written under a name of its own
and takes its final name once complete, so a task retried after a worker was
lost never leaves half a file. A song that cannot be read, or a font a worker
does not have, is a row of the manifest with its error, not a failed job.

    from quavelin import corpus
    table = corpus.render(["a.mid", "b.mid"], "out", soundfont="/usr/share/sounds/sf2/TimGM6mb.sf2")

or from a shell:

    python3 -m quavelin.corpus --scheduler tcp://host:8786 --soundfont FONT -o out songs/*.mid
"""
from __future__ import annotations

import csv
import os
import sys
import threading
import time
from typing import Dict, Iterable, List, Optional, Sequence

__all__ = ["render", "output_names", "MANIFEST_FIELDS", "FORMATS"]

# The manifest's columns (DIR/manifest.csv), and the rows render returns.
MANIFEST_FIELDS = ["song", "output", "status", "frames", "seconds", "error"]
# File formats by name: the file's ending and the program's mode letter.
FORMATS = {"wav": ("wav", "w"), "flac": ("flac", "f"), "vorbis": ("ogg", "v"), "opus": ("opus", "o")}
DEFAULT_MAX_SECONDS = 3600

_synths: Dict[tuple, object] = {}  # this process's synthesizers, by their settings
_synths_lock = threading.Lock()


def output_names(songs: Sequence[str], ending: str) -> List[str]:
    """Each song's output file name, as the program's batch names them: the
    song's name with the ending, and -2, -3, ... for a name already taken."""
    taken = set()
    names = []
    for song in songs:
        stem = os.path.basename(os.fsdecode(song))
        dot = stem.rfind(".")
        if dot > 0:
            stem = stem[:dot]
        name, number = f"{stem}.{ending}", 2
        while name in taken:
            name, number = f"{stem}-{number}.{ending}", number + 1
        taken.add(name)
        names.append(name)
    return names


def _synth_for(settings: tuple):
    """This process's synthesizer for the settings, made (its fonts named) once."""
    import quavelin

    with _synths_lock:
        synth = _synths.get(settings)
        if synth is None:
            rate, config, fonts, options = settings
            synth = quavelin.Synth(rate=rate, config=config, soundfont=list(fonts), **dict(options))
            for font in fonts:
                print(f"quavelin.corpus: process {os.getpid()} loads font {font}", file=sys.stderr, flush=True)
            _synths[settings] = synth
        return synth


def render_one(song: str, output: str, settings: tuple, mode: str, max_frames: int, labels: bool = False,
               stems: Optional[str] = None) -> dict:
    """Renders one song into output (a worker's task): the manifest's row."""
    import quavelin

    row = {"song": song, "output": os.path.basename(output), "status": "rendered", "frames": 0, "seconds": 0.0,
           "error": ""}
    started = time.perf_counter()
    try:
        synth = _synth_for(settings)
        row["frames"] = synth.render_file(song, output, mode, max_frames, labels=labels, stems=stems)
    except (quavelin.Error, OSError, TypeError, ValueError) as error:
        row["status"] = "stopped" if "stopped there" in str(error) else "failed"
        row["error"] = str(error)
        row["output"] = ""
    row["seconds"] = round(time.perf_counter() - started, 4)
    return row


def _settings(rate, config, soundfont, options) -> tuple:
    if soundfont is None:
        fonts: tuple = ()
    elif isinstance(soundfont, (str, os.PathLike)):
        fonts = (os.path.abspath(os.fsdecode(soundfont)),)
    else:
        fonts = tuple(os.path.abspath(os.fsdecode(font)) for font in soundfont)
    config = None if config is None else os.path.abspath(os.fsdecode(config))
    return (int(rate), config, fonts, tuple(sorted(options.items())))


def _remove_stale_parts(out_dir: str, names: Sequence[str]) -> None:
    """Every task has ended: what is left of a worker lost while writing."""
    bases = {os.path.splitext(name)[0] + "." for name in names}  # the files and their labels
    for entry in os.listdir(out_dir):
        if entry.endswith(".part") and any(entry.startswith(base) for base in bases):
            os.unlink(os.path.join(out_dir, entry))


def _write_manifest(rows: Iterable[dict], out_dir: str) -> str:
    path = os.path.join(out_dir, "manifest.csv")
    part = path + f".{os.getpid()}.part"
    with open(part, "w", newline="") as file:
        writer = csv.DictWriter(file, fieldnames=MANIFEST_FIELDS)
        writer.writeheader()
        writer.writerows(rows)
    os.replace(part, path)
    return path


def render(songs: Sequence[str], out_dir: str, client=None, soundfont=None, config: Optional[str] = None,
           stems: Optional[str] = None, labels: bool = False, format: str = "flac", rate: int = 44100,
           max_seconds: float = DEFAULT_MAX_SECONDS, progress: Optional[bool] = None, workers: Optional[int] = None,
           **options: int) -> List[dict]:
    """Renders songs into out_dir on a Dask cluster and returns the manifest's
    rows (song, output, status, frames, seconds, error), also written to
    out_dir/manifest.csv in the songs' order.

    client: a dask.distributed Client (None: a local cluster for the call,
    of workers processes: by default one per core, at most four).
    soundfont: a font or a list of them; config: the configuration file;
    format: wav, flac, vorbis or opus; rate: frames per second; max_seconds:
    a song that renders past it is stopped and reported; options: the
    synthesizer's settings (see quavelin.Synth); labels: NAME.notes.csv and
    NAME.json beside each file, as the program's --labels; stems="channel":
    NAME.chNN.EXT for each channel that sounds ("track": NAME.trNN.EXT for
    each track), as --stems. Paths are made absolute: the workers must see
    the songs, fonts and out_dir under the same names.
    """
    if stems not in (None, "channel", "track"):
        raise ValueError("stems is None, 'channel' or 'track'")
    if format not in FORMATS:
        raise ValueError(f"format is one of {', '.join(FORMATS)}")
    from dask.distributed import Client, LocalCluster, as_completed, progress as show_progress

    ending, mode = FORMATS[format]
    out_dir = os.path.abspath(out_dir)
    os.makedirs(out_dir, exist_ok=True)
    songs = [os.path.abspath(os.fsdecode(song)) for song in songs]
    names = output_names(songs, ending)
    settings = _settings(rate, config, soundfont, options)
    max_frames = int(max_seconds * rate) if max_seconds else 0

    own_cluster = None
    if client is None:
        own_cluster = LocalCluster(n_workers=workers or min(os.cpu_count() or 1, 4), threads_per_worker=1,
                                   processes=True, dashboard_address=None)
        client = Client(own_cluster)
    try:
        futures = [client.submit(render_one, song, os.path.join(out_dir, name), settings, mode, max_frames, labels, stems,
                                 key=f"quavelin-render-{index}-{name}", pure=False, retries=2)
                   for index, (song, name) in enumerate(zip(songs, names))]
        if progress if progress is not None else sys.stderr.isatty():
            show_progress(futures)
        rows: List[Optional[dict]] = [None] * len(futures)
        index_of = {future.key: index for index, future in enumerate(futures)}
        for future in as_completed(futures):
            index = index_of[future.key]
            try:
                rows[index] = future.result()
            except Exception as error:  # the task itself was lost (its workers died too often)
                rows[index] = {"song": songs[index], "output": "", "status": "failed", "frames": 0,
                               "seconds": 0.0, "error": f"task failed: {error}"}
    finally:
        if own_cluster is not None:
            client.close()
            own_cluster.close()
    _remove_stale_parts(out_dir, names)
    _write_manifest(rows, out_dir)
    return rows  # type: ignore[return-value]
