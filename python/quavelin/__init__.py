"""Quavelin, a wavetable synthesizer for MIDI files, from Python.

A :class:`Synth` loads its instruments once and renders songs to NumPy
arrays (``float32``, shape ``(frames, 2)``, 1.0 at 16-bit full scale) or to
files, through the C library ``libquavelin``. The frames are the library's
``quavelin_render_f32``: put through the program's 16-bit conversion they are
the samples ``quavelin -Ow`` writes. A song is a path, bytes or a binary file
object. Rendering lets go of the GIL, so synthesizers on different threads
render at once (one synthesizer is used by one render at a time).

    import quavelin
    synth = quavelin.Synth(soundfont="/usr/share/sounds/sf2/TimGM6mb.sf2")
    audio = synth.render("song.mid")          # numpy.float32, (frames, 2)
"""

from __future__ import annotations

import os
from typing import IO, Iterator, Optional, Sequence, Union

import numpy as np

from ._quavelin import Error, version
from . import _quavelin
from . import labels as _labels

__all__ = ["Synth", "OpenSong", "Error", "version", "NOTE_FIELDS"]

Song = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, IO[bytes]]

# The columns of a render's note labels (NAME.notes.csv) and the fields of
# Synth.notes' structured array.
NOTE_FIELDS = [(name, _labels.NOTE_DTYPE[name]) for name in _labels.NOTE_DTYPE.names]


def _font_list(soundfont) -> list:
    if soundfont is None:
        return []
    if isinstance(soundfont, (str, os.PathLike)):
        return [os.fsdecode(soundfont)]
    return [os.fsdecode(font) for font in soundfont]


class Synth:
    """A synthesizer with its configuration and fonts, loaded once for many songs.

    rate: frames per second (4000..65000). soundfont: a SoundFont file (SF2
    or SF3), or a list of them, playing what it has before the configuration's
    patches (as the program's --soundfont; a later one wins). config: the
    configuration file (None: the installed quavelin.cfg). options: the
    program's settings by name -- polyphony (-p), amplification (-A),
    control_ratio (-C), drum_channels and quiet_channels (-D, -Q: bit n-1 for
    channel n), antialiasing (-a), fast_decay (-f), fast_panning (-F),
    unload_instruments (-U), default_program (-I), verbosity, font_voices,
    bank_select (0 auto, 1 GS, 2 XG, 3 GM2), interpolation (0 linear, 1 cubic,
    2 sinc), reverb, chorus and limiter (-1 for font songs, 0 off, 1 on),
    reverb_level and chorus_level (0..127), event_queue (the live events'
    queue size), song_in_step (1: an open song renders in step with the
    calls from its start, so that the first live event sent into it also
    sounds from its frame).

    Raises FileNotFoundError for a missing font or configuration, and
    quavelin.Error (a RuntimeError) with the library's text otherwise.
    """

    def __init__(self, rate: int = 44100, soundfont=None, config: Optional[str] = None, **options: int):
        fonts = _font_list(soundfont)
        self._synth = _quavelin.Synth(int(rate), None, fonts,
                                      None if config is None else os.fsdecode(config), dict(options))
        self.rate = int(rate)
        self.soundfonts = fonts
        self.config = config
        self.options = dict(options)

    def render(self, song: Song, stems: Optional[str] = None, dtype=np.float32):
        """The whole song, its tail included, as frames of shape (frames, 2).

        float32 frames are 1.0 at 16-bit full scale and not clipped (the
        library's quavelin_render_f32); dtype=numpy.int32 gives the 32-bit
        mixed values themselves (2^28 at 16-bit full scale). The array is
        filled in place by the library, never copied.

        stems="channel": a dict instead, "mix" and "chNN" (NN from 01) for
        each channel that sounds, every array as long as the mix, all from
        the same render; with dtype=numpy.int32 the stems add up to the mix
        exactly. stems="track": "trNN" for each track of the file that
        sounds (the voices its note-ons start; tracks from the 32nd on
        share "tr32").
        """
        return self._synth.render(song, stems, dtype)

    def render_iter(self, song: Song, frames: int = 65536, stems: Optional[str] = None,
                    dtype=np.float32) -> Iterator:
        """The song in blocks of up to frames frames each ((n, 2) arrays, or
        with stems a dict per block holding the channels that have sounded
        so far), so that stems of a long song need not fit in memory.

        The song stays open until the iterator ends or is closed; the
        synthesizer renders nothing else meanwhile.
        """
        blocks = self._synth.blocks(song, int(frames), stems, dtype)
        try:
            yield from blocks
        finally:
            blocks.close()

    def render_file(self, song: Song, path: Union[str, "os.PathLike[str]"], mode: Optional[str] = None,
                    max_frames: int = 0, labels: bool = False, stems: Optional[str] = None) -> int:
        """Renders the song into a file as ``quavelin -O MODE -o path`` writes it.

        mode: "w" WAVE, "r" raw, "f" FLAC, "v" Ogg Vorbis, "o" Ogg Opus; None
        picks it from the name's ending (.flac, .ogg/.oga, .opus, .raw; WAVE
        otherwise). The file takes its name once complete: a failed render, or
        one stopped at max_frames (0: no limit; quavelin.Error), leaves
        nothing at path. labels: NAME.notes.csv and NAME.json beside it, as
        the program's --labels writes them, from the same render; stems=
        "channel": NAME.chNN.EXT for each channel that sounds, "track":
        NAME.trNN.EXT for each track, as --stems writes them. Returns the frames written.
        """
        path = os.fsdecode(path)
        result = self._synth.render_file(song, path, mode or "", int(max_frames), bool(labels), stems)
        if not labels:
            return result
        base = os.path.splitext(path)[0]
        song_name = os.fsdecode(song) if isinstance(song, (str, os.PathLike)) else "(memory)"
        _labels.write_labels(base, _labels.notes_array(result), song=song_name, file=path, rate=self.rate,
                             frames=result["frames"], last_event=result["last_event"], fonts=self.soundfonts,
                             options=self.options, mode=mode or os.path.splitext(path)[1][1:], stems=stems,
                             version=version())
        return result["frames"]

    def notes(self, song: Song) -> np.ndarray:
        """The song's note labels, taken from the engine as it renders the
        song: a structured array with the fields of NOTE_FIELDS (channel
        1..16, track the file's track of the note-on from 1, frames in output frames, -1 where
        there is none; status played, cut or lost)."""
        return _labels.notes_array(self._synth.notes(song))

    def open(self, song: Song) -> "OpenSong":
        """Opens the song for song control and rendering a block at a time:
        an :class:`OpenSong`, best used as a context manager. A synthesizer
        has one song open at a time; its other renders fail meanwhile."""
        return OpenSong(self._synth.open(song))

    def set_gain(self, gain: float) -> None:
        """The output gain, linear, 0 .. 800/70: 1.0 is the default
        amplification (70 %); the sounding voices follow at once. Raises
        ValueError out of range."""
        self._synth.set_gain(float(gain))

    # ---- Live events: the synthesizer as an instrument ----
    # Each event sounds in the next render_live call, from its frame (0: the
    # call's first frame). Channels are 0..15 as on the wire (the stems' and
    # labels' chNN and channel column count from 1). Sending never waits: the
    # events go through a queue of fixed size (the event_queue option) that
    # one thread may fill while another renders; a full queue raises
    # quavelin.Error and the events that did not fit count in events_lost().
    # Bad arguments raise ValueError.

    def send_midi(self, data: Union[bytes, bytearray, memoryview], frame: int = 0) -> None:
        """MIDI bytes as --live plays them: channel messages (running status
        too), SysEx (a GM System On or GS reset resets every channel);
        system common and real time messages are skipped."""
        self._synth.send_midi(data, int(frame))

    def note_on(self, channel: int, note: int, velocity: int, frame: int = 0) -> None:
        """A note-on, note and velocity 0..127 (velocity 0 is a note-off)."""
        self._synth.note_on(int(channel), int(note), int(velocity), int(frame))

    def note_off(self, channel: int, note: int, frame: int = 0) -> None:
        """A note-off of note 0..127."""
        self._synth.note_off(int(channel), int(note), int(frame))

    def control(self, channel: int, controller: int, value: int, frame: int = 0) -> None:
        """A control change, controller and value 0..127."""
        self._synth.control(int(channel), int(controller), int(value), int(frame))

    def program(self, channel: int, program: int, frame: int = 0) -> None:
        """A program change, program 0..127."""
        self._synth.program(int(channel), int(program), int(frame))

    def pitch_bend(self, channel: int, bend: int, frame: int = 0) -> None:
        """A pitch bend, 0..16383, 8192 the centre."""
        self._synth.pitch_bend(int(channel), int(bend), int(frame))

    def events_lost(self) -> int:
        """Events lost to a full queue since the synthesizer was made."""
        return self._synth.events_lost()

    def preload(self) -> None:
        """Loads every instrument the configuration and fonts name now, so
        that render_live never loads one (a large font takes seconds)."""
        self._synth.preload()

    def render_live(self, out: np.ndarray) -> int:
        """Renders len(out) frames of what the events started into out, in
        place: a writable C-contiguous numpy.float32 array of shape (n, 2),
        1.0 at 16-bit full scale, every event queued for this call applied at
        its frame. Returns n. Fails (quavelin.Error) while a song is open.
        The GIL is let go while it renders, so another thread may send."""
        return self._synth.render_live(out)

    def __repr__(self) -> str:
        return f"quavelin.Synth(rate={self.rate}, soundfont={self.soundfonts!r}, config={self.config!r})"


class OpenSong:
    """A song open on its synthesizer (Synth.open), for song control and
    rendering a block at a time. What changes the sound takes effect from the
    frames not yet rendered (a render call works ahead by up to 2048 frames
    beyond what it hands over). Channels are 0..15. Closed by close() or at
    the end of a with block; a closed song raises quavelin.Error."""

    def __init__(self, song):
        self._song = song

    def render(self, out: np.ndarray) -> int:
        """The next frames into out, in place: a writable C-contiguous
        numpy.float32 array of shape (n, 2), as Synth.render's frames. Returns
        the frames written: n, fewer only at the end, 0 once the song ended."""
        return self._song.render(out)

    def set_tempo(self, factor: float) -> None:
        """Plays faster (factor above 1) or slower, 0.25..4, the pitch
        unchanged; it stays for the synthesizer's later songs."""
        self._song.set_tempo(float(factor))

    def set_transpose(self, semitones: int) -> None:
        """Moves the notes started from now on by -24..24 semitones (drums stay)."""
        self._song.set_transpose(int(semitones))

    def mute_channel(self, channel: int, on: bool = True) -> None:
        """Mutes channel 0..15 (on=False unmutes): its sounding notes are
        released and none starts, while it goes on following the song."""
        self._song.mute_channel(int(channel), bool(on))

    def set_loops(self, count: int) -> None:
        """The song's loop section plays count times in all: 1 as written,
        -1 for ever, 0 as the song says."""
        self._song.set_loops(int(count))

    def set_loop_style(self, style: str) -> None:
        """Where the song marks its loop: "auto", "markers", "cc111", "cc110",
        "cc116", "cc118" or "none"."""
        self._song.set_loop_style(str(style))

    def seek(self, frame: int) -> None:
        """Moves to a frame, 0..frames: the controllers as the song sets them
        there, the notes sounding there silenced. Seeking to 0 starts afresh."""
        self._song.seek(int(frame))

    @property
    def position_ms(self) -> int:
        """Where the song stands at the frames handed over, in milliseconds of
        the song as written (at its own tempo, whatever the factor)."""
        return self._song.position_ms()

    @property
    def frames(self) -> int:
        """The song's frames, its tail included (with a font, an upper bound
        until the song has been rendered to its end)."""
        return self._song.frames()

    @property
    def last_event(self) -> int:
        """The frame of the song's last event, where its tail begins."""
        return self._song.last_event()

    def close(self) -> None:
        """Closes the song; the synthesizer may open another."""
        self._song.close()

    def __enter__(self) -> "OpenSong":
        return self

    def __exit__(self, *exception) -> None:
        self.close()


def to_s16(frames: np.ndarray) -> np.ndarray:
    """Float frames as the program's 16-bit samples, exactly: floor(x * 32768)
    held at the 16-bit limits (the library's floats are at or below the mix)."""
    return np.clip(np.floor(np.asarray(frames, dtype=np.float32) * np.float32(32768)), -32768, 32767).astype(np.int16)
