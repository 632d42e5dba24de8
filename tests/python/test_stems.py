"""Stems: each channel's share of the mix from one render, through the
program's --stems and the Python package."""
import glob
import os
import pathlib
import subprocess

import numpy as np
import pytest

import quavelin
import songs

RATE = 22050
REAL_SONGS = [os.path.join(songs.DATA, "joplin_maple_leaf_rag.mid"),
              os.path.join(songs.TEST_SONGS, "gm_freedoom_e1m1.mid")]


@pytest.fixture(autouse=True)
def in_data(monkeypatch):
    monkeypatch.chdir(songs.DATA)


def synth(font, **options):
    """The effects at their defaults: on with the font (the reverb, the
    chorus for the channels that send to it, the limiter), off without."""
    return songs.data_synth(RATE, font, **options)


def loud_chords(channels=6, beats=8):
    """Four-note chords at full velocity and volume on several channels:
    loud enough at a high gain for the limiter to work on most frames."""
    events = []
    for channel in range(channels):
        events += [(0, bytes([0xC0 | channel, 30 + channel])), (0, bytes([0xB0 | channel, 7, 127]))]
    for _ in range(beats):
        for channel in range(channels):
            events += [(0, bytes([0x90 | channel, key + channel, 127])) for key in (48, 55, 60, 64)]
        events.append((480, b"\x80\x30\x00"))
        for channel in range(channels):
            events += [(0, bytes([0x80 | channel, key + channel, 0])) for key in (48, 55, 60, 64)]
    return songs.smf(events)


def channel_keys(stems):
    return sorted(key for key in stems if key != "mix")


@pytest.mark.parametrize("font", [False, True], ids=["patches", "TimGM6mb"])
@pytest.mark.parametrize("song", REAL_SONGS, ids=os.path.basename)
def test_stems_add_up_to_the_mix_exactly_and_the_mix_is_the_plain_render(font, song):
    player = synth(font)
    stems = player.render(song, stems="channel", dtype=np.int32)
    plain = player.render(song, dtype=np.int32)
    assert np.array_equal(stems["mix"], plain)
    assert all(stems[key].shape == plain.shape for key in channel_keys(stems))
    total = sum(stems[key].astype(np.int64) for key in channel_keys(stems))
    assert np.array_equal(total, plain)
    floats = player.render(song, stems="channel")
    assert np.array_equal(floats["mix"], player.render(song))
    assert channel_keys(floats) == channel_keys(stems)


def test_only_channels_that_sound_have_stems(tmp_path):
    song = tmp_path / "two.mid"
    song.write_bytes(songs.smf([(0, b"\xc2\x00"), (0, b"\xb5\x07\x64"),  # channel 6 only sets its volume
                                (0, b"\x92\x3c\x64"), (480, b"\x82\x3c\x00")]))
    assert channel_keys(synth(False).render(str(song), stems="channel")) == ["ch03"]


# (font, effects asked for): the patches take the effects only when asked.
ALONE_CASES = [(False, {}), (False, {"reverb": 1, "chorus": 1}), (True, {})]


@pytest.mark.parametrize("font,effects", ALONE_CASES, ids=["patches dry", "patches with effects", "TimGM6mb"])
def test_each_stem_is_its_channel_rendered_with_the_others_quiet(tmp_path, font, effects):
    song = tmp_path / "four.mid"
    song.write_bytes(songs.four_channels())
    stems = synth(font, polyphony=48, **effects).render(str(song), stems="channel", dtype=np.int32)
    assert channel_keys(stems) == ["ch01", "ch02", "ch03", "ch10"]
    for key in channel_keys(stems):
        others = 0xFFFF & ~(1 << (int(key[2:]) - 1))
        alone = synth(font, polyphony=48, quiet_channels=others, **effects).render(str(song), dtype=np.int32)
        stem = stems[key][:len(alone)]  # a font song's tail ends when its own voices have died away
        if not font and not effects:
            assert np.array_equal(stem, alone)
        else:
            # Font voices and the effects sum in floats, in an order that depends on which voices
            # are there: the same up to that rounding, far below the 16-bit step (2^13).
            assert np.abs(stem.astype(np.int64) - alone).max() < 2 ** 13
            assert np.mean((stem >> 13) != (alone >> 13)) < 1e-3


@pytest.mark.parametrize("font", [False, True], ids=["patches", "TimGM6mb"])
def test_track_stems_add_up_to_the_mix_and_tracks_sharing_a_channel_to_its_stem(tmp_path, font):
    song = tmp_path / "tracks.mid"
    song.write_bytes(songs.shared_channel_tracks())
    player = synth(font)
    tracks = player.render(str(song), stems="track", dtype=np.int32)
    channels = player.render(str(song), stems="channel", dtype=np.int32)
    assert [key for key in channel_keys(tracks) if key != "tr04"] == ["tr02", "tr03"]  # the tempo track is silent
    assert np.array_equal(tracks["mix"], channels["mix"])
    assert np.array_equal(sum(tracks[key].astype(np.int64) for key in channel_keys(tracks)), tracks["mix"])
    assert np.any(tracks["tr02"] != 0) and np.any(tracks["tr03"] != 0)
    # With patches the same values; font voices and their effects round apart (see above).
    tolerance = 2 ** 13 if font else 1
    assert np.abs(tracks["tr02"].astype(np.int64) + tracks["tr03"] - channels["ch01"]).max() < tolerance
    if "tr04" in tracks:
        assert np.abs(tracks["tr04"].astype(np.int64) - channels["ch10"]).max() < tolerance
    notes = player.notes(str(song))
    pairs = {(2, 1), (3, 1), (4, 10)}
    assert set(zip(notes["track"], notes["channel"])) == pairs
    assert set(notes["key"][notes["track"] == 3]) == {48, 49, 50}


def test_the_programs_track_stems_are_the_packages(tmp_path):
    song = tmp_path / "tracks.mid"
    song.write_bytes(songs.shared_channel_tracks())
    out = tmp_path / "out"
    out.mkdir()
    subprocess.run([songs.program_path(), "-idq", "-Ow", "-s", str(RATE), "--stems", "track", "--labels", "-o", str(out),
                    str(song)], check=True, capture_output=True)
    stems = synth(False).render(str(song), stems="track")
    files = sorted(glob.glob(str(out / "tracks.tr*.wav")))
    assert [pathlib.Path(f).suffixes[0][1:] for f in files] == channel_keys(stems) == ["tr02", "tr03", "tr04"]
    for path, key in zip(files, channel_keys(stems)):
        samples = np.frombuffer(pathlib.Path(path).read_bytes()[44:], dtype=np.int16).reshape(-1, 2)
        assert np.array_equal(samples, quavelin.to_s16(stems[key])), path
    rows = (out / "tracks.notes.csv").read_text().splitlines()[1:]
    assert {row.split(",")[1] for row in rows} == {"2", "3", "4"}


def test_stem_blocks_join_to_the_whole_stems():
    player = synth(True)
    whole = player.render(REAL_SONGS[1], stems="channel", dtype=np.int32)
    blocks = list(player.render_iter(REAL_SONGS[1], frames=50000, stems="channel", dtype=np.int32))
    assert all(len(block["mix"]) == 50000 for block in blocks[:-1])
    for key in whole:
        joined = np.concatenate([block.get(key, np.zeros_like(block["mix"])) for block in blocks])
        assert np.array_equal(joined, whole[key]), key


def test_wet_stems_add_up_to_the_wet_mix_and_each_takes_the_limiters_gain(tmp_path):
    song = tmp_path / "loud.mid"
    song.write_bytes(loud_chords())
    loud = synth(True, amplification=300)
    stems = loud.render(str(song), stems="channel", dtype=np.int32)
    limited = loud.render(str(song), dtype=np.int32)
    unlimited = synth(True, amplification=300, limiter=0)
    free = unlimited.render(str(song), dtype=np.int32)
    assert np.mean(free != limited) > 0.5  # the limiter worked on most of the song
    assert np.array_equal(stems["mix"], limited)
    assert np.array_equal(sum(stems[key].astype(np.int64) for key in channel_keys(stems)), limited)
    # Each stem is its unlimited self at the mix's gain, value by value, to the rounding.
    free_stems = unlimited.render(str(song), stems="channel", dtype=np.int32)
    gain = np.where(free == limited, 1.0, limited / np.where(free == 0, 1, free))  # stems that cancel stay
    for key in channel_keys(stems):
        assert np.abs(stems[key] - np.rint(free_stems[key] * gain)).max() <= 2, key


def test_each_channels_reverb_rings_in_its_own_stem():
    song = REAL_SONGS[1]
    wet = synth(True).render(song, stems="channel", dtype=np.int32)
    dry = songs.dry_synth(RATE, True).render(song, stems="channel", dtype=np.int32)
    for key in ("ch01", "ch02"):
        frames = min(len(wet[key]), len(dry[key]))
        silent = np.all(dry[key][:frames] == 0, axis=1)  # between and after the channel's notes
        assert np.count_nonzero(np.any(wet[key][:frames][silent] != 0, axis=1)) > RATE // 10, key


def test_the_programs_stem_files_are_the_packages_stems_and_its_mix_the_plain_render(tmp_path):
    out, plain = tmp_path / "stems", tmp_path / "plain"
    out.mkdir()
    plain.mkdir()
    common = [songs.program_path(), "-idq", "-Ow", "-s", str(RATE), "--soundfont", songs.TIMGM6MB]
    subprocess.run([*common, "--stems", "channel", "-o", str(out), *REAL_SONGS], check=True, capture_output=True)
    subprocess.run([*common, "--jobs", "2", "-o", str(plain), *REAL_SONGS], check=True, capture_output=True)
    player = synth(True)
    for song in REAL_SONGS:
        name = pathlib.Path(song).stem
        assert (out / f"{name}.wav").read_bytes() == (plain / f"{name}.wav").read_bytes()
        stems = player.render(song, stems="channel")
        files = sorted(glob.glob(str(out / f"{name}.ch*.wav")))
        assert [pathlib.Path(f).suffixes[0][1:] for f in files] == channel_keys(stems)
        for path, key in zip(files, channel_keys(stems)):
            samples = np.frombuffer(pathlib.Path(path).read_bytes()[44:], dtype=np.int16).reshape(-1, 2)
            assert np.array_equal(samples, quavelin.to_s16(stems[key])), path


@pytest.mark.parametrize("mode", ["f", "v"])
def test_stems_in_compressed_files_with_jobs(tmp_path, mode):
    out = tmp_path / "out"
    out.mkdir()
    subprocess.run([songs.program_path(), "-idq", f"-O{mode}", "-s", str(RATE), "--jobs", "2", "--stems", "channel",
                    "-o", str(out), *REAL_SONGS], check=True, capture_output=True)
    ending = {"f": "flac", "v": "ogg"}[mode]
    names = sorted(os.listdir(out))
    assert "joplin_maple_leaf_rag.ch01.%s" % ending in names and "gm_freedoom_e1m1.ch10.%s" % ending in names
    assert not [name for name in names if name.endswith(".part")]


def test_render_file_writes_the_programs_stem_files(tmp_path):
    ours, program = tmp_path / "ours", tmp_path / "program"
    ours.mkdir()
    program.mkdir()
    song = REAL_SONGS[0]
    frames = synth(True).render_file(song, ours / "joplin_maple_leaf_rag.flac", stems="channel")
    subprocess.run([songs.program_path(), "-idq", "-Of", "-s", str(RATE), "--soundfont", songs.TIMGM6MB,
                    "--stems", "channel", "-o", str(program), song], check=True, capture_output=True)
    assert frames > 0 and sorted(os.listdir(ours)) == sorted(os.listdir(program))
    for name in os.listdir(program):
        assert (ours / name).read_bytes() == (program / name).read_bytes(), name
