"""Note labels and the record of how a file was made, in the files the
program writes with --labels: NAME.notes.csv and NAME.json."""
from __future__ import annotations

import json
import os
import zlib
from typing import Dict, Optional, Sequence

import numpy as np

STATUS_NAMES = np.array(["played", "cut", "lost"])
CSV_COLUMNS = ["channel", "track", "program", "bank", "key", "velocity", "onset", "off", "release", "end", "status"]
NOTE_DTYPE = np.dtype([("channel", np.int16), ("track", np.int16), ("program", np.int16), ("bank", np.int16),
                       ("key", np.int16), ("velocity", np.int16), ("onset", np.int64), ("off", np.int64),
                       ("release", np.int64), ("end", np.int64), ("status", "U6")])


def notes_array(columns: Dict[str, np.ndarray]) -> np.ndarray:
    """The library's label columns as a structured array of NOTE_DTYPE."""
    notes = np.zeros(len(columns["channel"]), dtype=NOTE_DTYPE)
    for name in CSV_COLUMNS[:-1]:
        notes[name] = columns[name]
    notes["status"] = STATUS_NAMES[np.asarray(columns["status"], dtype=np.int64)]
    return notes


def _replace_whole(path: str, text: str) -> None:
    part = path + f".{os.getpid()}.part"
    with open(part, "w", newline="") as file:
        file.write(text)
    os.replace(part, path)


def notes_csv(notes: np.ndarray) -> str:
    """The CSV text of labels (the track column empty while not known)."""
    lines = [",".join(CSV_COLUMNS)]
    for note in notes:
        track = "" if note["track"] < 0 else str(note["track"])
        lines.append(",".join([str(note["channel"]), track] + [str(note[name]) for name in CSV_COLUMNS[2:-1]] +
                              [str(note["status"])]))
    return "\n".join(lines) + "\n"


def font_record(path: str) -> dict:
    crc, size = 0, 0
    with open(path, "rb") as file:
        for chunk in iter(lambda: file.read(1 << 16), b""):
            crc = zlib.crc32(chunk, crc)
            size += len(chunk)
    return {"file": path, "bytes": size, "crc32": f"{crc:08x}"}


def write_labels(base: str, notes: np.ndarray, *, song: str, file: str, rate: int, frames: int, last_event: int,
                 fonts: Sequence[str], options: dict, mode: str, stems: Optional[str], version: str) -> None:
    """base.notes.csv and base.json, each complete before it takes its name."""
    _replace_whole(base + ".notes.csv", notes_csv(notes))
    record = {"song": song, "file": file, "rate": rate, "frames": frames, "last_event_frame": last_event,
              "tail_frames": frames - last_event, "notes": len(notes),
              "fonts": [font_record(font) for font in fonts],
              "options": {"mode": mode, "stems": stems, **options}, "version": version}
    _replace_whole(base + ".json", json.dumps(record, indent=2) + "\n")
