"""Song control and live events from Python: an open song rendered a block at
a time into arrays in place, its tempo, transposition, mutes, loop and
position, the output gain, and the synthesizer played as an instrument."""
import numpy as np
import pytest

import quavelin
import songs

RATE = 22050
SONG = "joplin_maple_leaf_rag.mid"
LOOP_FRAMES = RATE // 2  # 480 ticks at 480 a quarter and 120 beats a minute


@pytest.fixture(autouse=True)
def in_data(monkeypatch):
    monkeypatch.chdir(songs.DATA)


def synth(**options):
    return songs.data_synth(RATE, False, **options)


def blocks(song, frames=10000):
    """The rest of an open song, rendered into one reused array."""
    out = np.zeros((frames, 2), dtype=np.float32)
    parts = []
    while (n := song.render(out)) > 0:
        parts.append(out[:n].copy())
    return np.concatenate(parts) if parts else np.zeros((0, 2), dtype=np.float32)


def looped_song():
    """A note a beat with the loop markers around the second beat."""
    events = [(0, b"\xc0\x00")]
    for beat in range(4):
        if beat == 1:
            events.append((0, b"\xff\x06\x09loopStart"))
        if beat == 2:
            events.append((0, b"\xff\x06\x07loopEnd"))
        events += [(0, bytes([0x90, 60 + beat, 100])), (480, bytes([0x80, 60 + beat, 0]))]
    return songs.smf(events)


def test_an_open_song_in_blocks_is_the_whole_render():
    player = synth()
    whole = player.render(SONG)
    with player.open(SONG) as song:
        assert song.frames == len(whole) and 0 < song.last_event < song.frames
        assert np.array_equal(blocks(song, 7777), whole)
        assert song.render(np.zeros((16, 2), dtype=np.float32)) == 0


@pytest.mark.parametrize("out,error", [(np.zeros((16, 2), dtype=np.float64), TypeError),
                                       (np.zeros((16, 3), dtype=np.float32), TypeError),
                                       (np.zeros((2, 16), dtype=np.float32).T, TypeError),
                                       (np.zeros((0, 2), dtype=np.float32), ValueError)],
                         ids=["float64", "three columns", "not contiguous", "empty"])
def test_frames_go_only_into_a_float32_stereo_array(out, error):
    with synth().open(SONG) as song, pytest.raises(error):
        song.render(out)


def test_twice_the_tempo_is_half_the_song_and_its_position_runs_twice_as_fast():
    player = synth()
    with player.open(SONG) as song:
        length, tail = song.last_event, song.frames - song.last_event
    with player.open(SONG) as song:
        song.set_tempo(2.0)
        assert len(blocks(song)) == length // 2 + tail
    with player.open(SONG) as song:
        song.set_tempo(2.0)
        song.render(np.zeros((RATE, 2), dtype=np.float32))
        assert abs(song.position_ms - 2000) <= 100  # a block ahead at most
        with pytest.raises(ValueError, match="outside"):
            song.set_tempo(5.0)


def test_transposition_and_mutes_change_what_plays():
    player = synth()
    plain = player.render(SONG)
    with player.open(SONG) as song:
        song.set_transpose(12)
        higher = blocks(song)
    with player.open(SONG) as song:
        song.set_transpose(0)
        song.mute_channel(0)
        muted = blocks(song)
    assert len(higher) == len(plain) and not np.array_equal(higher, plain)
    # Channel 1 muted leaves channel 2 (the left hand) alone: quieter than both.
    assert 0 < np.abs(muted).sum() < 0.9 * np.abs(plain).sum()
    with player.open(SONG) as song, pytest.raises(ValueError):
        song.set_transpose(30)


def test_the_loop_plays_as_often_as_asked(tmp_path):
    path = tmp_path / "loop.mid"
    path.write_bytes(looped_song())
    player = synth()
    lengths = []
    for count in (1, 3):
        with player.open(str(path)) as song:
            song.set_loop_style("markers")
            song.set_loops(count)
            lengths.append(len(blocks(song)))
    assert lengths[1] - lengths[0] == 2 * LOOP_FRAMES
    with player.open(str(path)) as song, pytest.raises(quavelin.Error):
        song.set_loop_style("sideways")


def test_a_seek_to_the_start_renders_the_song_afresh_and_past_the_end_is_refused():
    player = synth()
    whole = player.render(SONG)
    with player.open(SONG) as song:
        song.render(np.zeros((50000, 2), dtype=np.float32))
        song.seek(0)
        assert np.array_equal(blocks(song), whole)
        with pytest.raises(ValueError, match="past the end"):
            song.seek(song.frames + 1)


def test_a_closed_song_says_so():
    song = synth().open(SONG)
    song.close()
    with pytest.raises(quavelin.Error, match="closed"):
        song.render(np.zeros((16, 2), dtype=np.float32))


def test_the_gain_scales_the_output():
    loud, quiet = synth(), synth()
    quiet.set_gain(0.5)
    ratio = np.abs(quiet.render(SONG)).max() / np.abs(loud.render(SONG)).max()
    assert abs(ratio - 0.5) < 0.01
    with pytest.raises(ValueError):
        quiet.set_gain(100.0)


def live(player, frames=4096):
    out = np.zeros((frames, 2), dtype=np.float32)
    assert player.render_live(out) == frames
    return out


def sounding(out):
    return np.nonzero(np.any(out != 0, axis=1))[0]


def test_a_live_note_sounds_from_its_frame_until_its_note_off():
    player = synth()
    player.preload()
    player.program(0, 0, 0)
    player.control(0, 7, 127, 0)
    player.note_on(0, 60, 100, 300)
    first = live(player)
    assert sounding(first)[0] >= 300 and len(sounding(first)) > 3000
    player.note_off(0, 60, 0)
    live(player, RATE)  # the release rings out
    assert not np.any(live(player))
    assert player.events_lost() == 0


def test_midi_bytes_play_as_the_calls_do():
    by_calls, by_bytes = synth(), synth()
    by_calls.pitch_bend(0, 10000, 0)
    by_calls.note_on(0, 64, 90, 10)
    by_bytes.send_midi(bytes([0xE0, 10000 & 127, 10000 >> 7]), 0)
    by_bytes.send_midi(b"\x90\x40\x5a", 10)
    assert np.array_equal(live(by_calls), live(by_bytes))
    assert np.any(live(by_calls))


@pytest.mark.parametrize("call", [lambda s: s.note_on(16, 60, 100), lambda s: s.control(0, 128, 0),
                                  lambda s: s.pitch_bend(0, 16384), lambda s: s.program(0, -1)],
                         ids=["channel 16", "controller 128", "bend 16384", "program -1"])
def test_live_events_out_of_range_raise_value_errors(call):
    with pytest.raises(ValueError, match="outside"):
        call(synth())


def test_live_rendering_waits_for_the_open_song_to_close():
    player = synth()
    with player.open(SONG):
        with pytest.raises(quavelin.Error, match="song is open"):
            live(player)
    assert live(player).shape == (4096, 2)


def test_a_note_sent_into_an_open_song_in_step_sounds_from_its_frame():
    quiet = songs.smf([(0, b"\xc0\x00"), (4800, b"\xb0\x07\x64")])  # five seconds of nothing
    alone = synth()
    alone.note_on(0, 60, 100, 777)
    expected = sounding(live(alone))[0]
    player = synth(song_in_step=1)
    with player.open(quiet) as song:
        player.note_on(0, 60, 100, 777)
        out = np.zeros((4096, 2), dtype=np.float32)
        assert song.render(out) == 4096
    assert sounding(out)[0] == expected
