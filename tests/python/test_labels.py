"""Note labels from the engine: frames exact to the sample, the same on
every run, the same from the program and the package."""
import csv
import json
import os
import pathlib
import subprocess

import numpy as np
import pytest

import quavelin
import songs

RATE = 22050


@pytest.fixture(autouse=True)
def in_data(monkeypatch):
    monkeypatch.chdir(songs.DATA)


def synth(font, **options):
    return songs.dry_synth(RATE, font, **options)


def timed_song(timed, division=480):
    """A format-0 file of (tick, event bytes), in time order."""
    events, last = [], 0
    for tick, data in sorted(timed, key=lambda event: event[0]):
        events.append((tick - last, data))
        last = tick
    return songs.smf(events, division)


def tempo(microseconds_per_beat):
    return b"\xff\x51\x03" + microseconds_per_beat.to_bytes(3, "big")


def apart_notes(count=10, tempo_changes=0):
    """Short notes eight beats apart (each rings out before the next), and
    tempo changes spread over the song between them."""
    timed = [(0, b"\xc0\x00")]
    for index in range(count):
        timed.append((index * 3840, bytes([0x90, 48 + index * 3, 100])))
        timed.append((index * 3840 + 60, bytes([0x80, 48 + index * 3, 0])))
    for change in range(tempo_changes):
        timed.append((change * count * 3840 // max(tempo_changes, 1), tempo(400000 + (change * 7919) % 300000)))
    return timed_song(timed)


def sounding_frames(mix):
    return np.nonzero(np.any(mix != 0, axis=1))[0]


@pytest.mark.parametrize("font", [False, True], ids=["patches", "TimGM6mb"])
@pytest.mark.parametrize("tempo_changes", [0, 1000], ids=["steady", "1000 tempo changes"])
def test_onsets_and_ends_are_the_first_and_last_sounding_frames(tmp_path, font, tempo_changes):
    song = tmp_path / "apart.mid"
    song.write_bytes(apart_notes(tempo_changes=tempo_changes))
    player = synth(font)
    notes = player.notes(str(song))
    mix = player.render(str(song), dtype=np.int32)
    sounding = sounding_frames(mix)
    assert len(notes) == 10 and set(notes["status"]) == {"played"}
    assert all(notes["end"][:-1] < notes["onset"][1:])  # one note at a time
    before = np.concatenate([[-1], notes["end"][:-1]])
    after = np.concatenate([notes["onset"][1:], [len(mix)]])
    for note, start, stop in zip(notes, before, after):
        inside = sounding[(sounding > start) & (sounding < stop)]
        assert (note["onset"], note["end"]) == (inside[0], inside[-1]), note
        assert note["onset"] <= note["off"] == note["release"] < note["end"]


def test_notes_past_the_voices_are_lost_and_a_stolen_one_is_cut():
    # Six notes held at once with four voices: two find none. Then a released
    # note's voice is taken by a new note.
    timed = [(0, b"\xc0\x00")] + [(0, bytes([0x90, 60 + i, 100])) for i in range(6)]
    timed += [(480, bytes([0x80, 60 + i, 0])) for i in range(6)]
    timed += [(960, bytes([0x90, 40 + i, 100])) for i in range(4)] + [(1000, b"\x80\x28\x00")]
    timed += [(1010, b"\x90\x50\x64"), (1200, b"\x80\x50\x00")] + [(1200, bytes([0x80, 41 + i, 0])) for i in range(3)]
    notes = synth(False, polyphony=4).notes(timed_song(timed))
    assert list(notes["status"][:6]) == ["played"] * 4 + ["lost"] * 2
    assert all(notes["onset"][4:6] == -1) and all(notes["end"][4:6] == -1)
    assert notes["status"][6] == "cut"  # its voice released at tick 1000 and taken at 1010
    assert notes["release"][6] < notes["end"][6] <= notes["onset"][-1]  # ended where it was taken
    assert notes["status"][-1] == "played"


def test_a_pedal_holds_the_release_until_it_is_let_go():
    timed = [(0, b"\xc0\x00"), (0, b"\xb0\x40\x7f"), (0, b"\x90\x3c\x64"), (240, b"\x80\x3c\x00"),
             (960, b"\xb0\x40\x00")]
    note = synth(False).notes(timed_song(timed))[0]
    beat = RATE // 2  # 120 beats a minute
    assert note["off"] == beat // 2 and note["release"] == 2 * beat and note["end"] > note["release"]


def program_labels(out, *options):
    out.mkdir()
    subprocess.run([songs.program_path(), "-idq", "-Ow", "-s", str(RATE), "--soundfont", songs.TIMGM6MB, "--labels",
                    *options, "-o", str(out), os.path.join(songs.TEST_SONGS, "gm_freedoom_e1m1.mid"),
                    os.path.join(songs.DATA, "joplin_maple_leaf_rag.mid")], check=True, capture_output=True)


def test_the_programs_labels_are_the_packages_and_the_same_on_every_run(tmp_path):
    synth(True)
    program_labels(tmp_path / "first")
    program_labels(tmp_path / "second", "--jobs", "2")
    for name in ("gm_freedoom_e1m1", "joplin_maple_leaf_rag"):
        first = (tmp_path / "first" / f"{name}.notes.csv").read_bytes()
        assert first == (tmp_path / "second" / f"{name}.notes.csv").read_bytes()
        rows = list(csv.DictReader(first.decode().splitlines()))
        song = songs.TEST_SONGS if name.startswith("gm") else songs.DATA
        notes = songs.data_synth(RATE, True).notes(os.path.join(song, f"{name}.mid"))  # as the program: wet
        assert len(rows) == len(notes)
        for field in ("channel", "program", "bank", "key", "velocity", "onset", "off", "release", "end"):
            assert [int(row[field]) for row in rows] == list(notes[field]), field
        assert [row["status"] for row in rows] == list(notes["status"])
        record = json.loads((tmp_path / "first" / f"{name}.json").read_text())
        wave = (tmp_path / "first" / f"{name}.wav").stat().st_size - 44
        assert record["frames"] == wave // 4 and record["rate"] == RATE
        assert record["tail_frames"] == record["frames"] - record["last_event_frame"] > 0
        assert record["fonts"][0]["file"] == songs.TIMGM6MB
        assert record["fonts"][0]["bytes"] == os.path.getsize(songs.TIMGM6MB)


def test_labels_leave_the_mix_as_it_is(tmp_path):
    player = songs.data_synth(RATE, True)  # the effects at their defaults
    song = os.path.join(songs.DATA, "joplin_maple_leaf_rag.mid")
    out = tmp_path / "song.flac"
    frames = player.render_file(song, out, labels=True)
    plain = tmp_path / "plain.flac"
    player.render_file(song, plain)
    assert out.read_bytes()[:4] == b"fLaC" and frames == len(player.render(song))
    assert (tmp_path / "song.notes.csv").read_text().startswith("channel,track,program,bank,key,velocity,onset")
    assert json.loads((tmp_path / "song.json").read_text())["frames"] == frames
    assert out.read_bytes() == plain.read_bytes()
