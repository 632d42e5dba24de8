/* Quavelin as a library: a wavetable synthesizer that renders Standard MIDI
 * Files with the instruments of a configuration (patch files, SoundFonts).
 *
 *   quavelin_synth *synth = quavelin_new(NULL, 44100, 0);
 *   quavelin_song *song = quavelin_open_file(synth, "song.mid");
 *   int16_t frames[2 * 1024];
 *   long n;
 *   while ((n = quavelin_render_s16(song, frames, 1024)) > 0) use(frames, n);
 *   quavelin_close(song);
 *   quavelin_delete(synth);
 *
 * Threads: different synthesizers may be used on different threads at any
 * time. One synthesizer and its songs are used from one thread at a time (any
 * thread, one call after another). quavelin_error(NULL) is per thread;
 * quavelin_version may be called from any thread at any time. Each
 * synthesizer loads its own instruments.
 *
 * Results: pointers are NULL on failure and integers -1, with the reason in
 * quavelin_error (of the synthesizer, or of NULL when there is none). Bad
 * arguments (NULL, zero sizes, a song or synthesizer already closed or
 * deleted, a song given where a synthesizer is wanted or the other way round,
 * a pointer that never came from this library) give an error, never a crash:
 * the pointers are handles, not addresses, and are checked before use.
 * Running out of memory inside a call gives an error ("out of memory") too;
 * the synthesizer stays usable, or at least deletable, and the host goes on.
 */
#ifndef QUAVELIN_QUAVELIN_H
#define QUAVELIN_QUAVELIN_H

#include <stddef.h>
#include <stdint.h>

/* The version of this header; quavelin_version() gives the library's as
 * "MAJOR.MINOR.PATCH". */
#define QUAVELIN_VERSION_MAJOR 0
#define QUAVELIN_VERSION_MINOR 1
#define QUAVELIN_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QUAVELIN_API __attribute__((visibility("default")))
#else
#define QUAVELIN_API
#endif

typedef struct quavelin_synth quavelin_synth; /* a synthesizer and its instruments */
typedef struct quavelin_song quavelin_song;   /* a song read by a synthesizer */

/* Message types given to the message callback. */
enum quavelin_message_type {
  QUAVELIN_MSG_INFO = 0,    /* progress and diagnostics */
  QUAVELIN_MSG_WARNING = 1, /* something was ignored or repaired */
  QUAVELIN_MSG_ERROR = 2,   /* an operation failed */
  QUAVELIN_MSG_TEXT = 8     /* a text event of the song (names, lyrics), as it is read */
};

/* Settings of a synthesizer, as the program's options set them (the option
 * in brackets; start value after it). */
enum quavelin_option {
  QUAVELIN_OPT_POLYPHONY = 1,          /* [-p] voices at once, 1..48 (32) */
  QUAVELIN_OPT_AMPLIFICATION = 2,      /* [-A] percent, 0..800 (70) */
  QUAVELIN_OPT_CONTROL_RATIO = 3,      /* [-C] samples per control update, 1..255; 0: rate/1000 (0) */
  QUAVELIN_OPT_DRUM_CHANNELS = 4,      /* [-D] bit n-1: channel n plays drums (channels 10 and 16;
                                          channel 10 alone once a font is added, unless set) */
  QUAVELIN_OPT_QUIET_CHANNELS = 5,     /* [-Q] bit n-1: events of channel n are dropped (none) */
  QUAVELIN_OPT_ANTIALIASING = 6,       /* [-a] 0 or 1: filter samples as they load (0) */
  QUAVELIN_OPT_FAST_DECAY = 7,         /* [-f] 0 or 1 (1) */
  QUAVELIN_OPT_FAST_PANNING = 8,       /* [-F] 0 or 1: pan changes move sounding notes (0) */
  QUAVELIN_OPT_UNLOAD_INSTRUMENTS = 9, /* [-U] 0 or 1: free the instruments with each song (0) */
  QUAVELIN_OPT_DEFAULT_PROGRAM = 10,   /* [-I] 0..127 (0) */
  QUAVELIN_OPT_VERBOSITY = 11,         /* 0..4: messages up to this level go to the callback (0):
                                          0 what -idq prints; 1 the song's texts and the end
                                          report; 2 what -v adds; 3 what -vv adds; 4 every
                                          debug line (each sample of each instrument loaded) */
  QUAVELIN_OPT_EVENT_QUEUE = 12,       /* live events the queue holds, 16..1048576, rounded up
                                          to a power of two (4096); set it while no thread sends:
                                          the events queued are dropped */
  QUAVELIN_OPT_FONT_VOICES = 13,       /* [--font-voices] SoundFont voices at once, 16..1024 (256);
                                          a pool of their own beside the -p voices */
  QUAVELIN_OPT_BANK_SELECT = 14,       /* [--bank-select] what bank select means with a font:
                                          0 by the song's reset (GS when none), 1 GS, 2 XG, 3 GM2 (0) */
  QUAVELIN_OPT_INTERPOLATION = 15,     /* [--interpolation] SoundFont voices' resampling: 0 linear,
                                          1 cubic (4 points), 2 windowed sinc (16 taps) (0) */
  /* The effects: -1 on for songs that play SoundFont voices (off for songs
   * played from patches alone), 0 off, 1 on (patch voices send too). They
   * and the levels take effect at once, also in the middle of a song. */
  QUAVELIN_OPT_REVERB = 20,            /* [--reverb] -1, 0 or 1 (-1) */
  QUAVELIN_OPT_REVERB_LEVEL = 21,      /* [--reverb n] return level 0..127 (64) */
  QUAVELIN_OPT_CHORUS = 22,            /* [--chorus] -1, 0 or 1 (-1) */
  QUAVELIN_OPT_CHORUS_LEVEL = 23,      /* [--chorus n] return level 0..127 (64) */
  QUAVELIN_OPT_LIMITER = 24,           /* [--limiter] -1, 0 or 1 (-1): the mix held under full scale */
  QUAVELIN_OPT_SONG_IN_STEP = 45       /* 0 or 1 (0): 1 renders every song in step with the render
                                          calls from its start, so that the first live event sent
                                          with a song open also sounds from its frame (see the live
                                          renders below) */
};

/* A synthesizer that reads its configuration as the program reads one named
 * with -c: config_file NULL reads the installed configuration (the data
 * folder's quavelin.cfg), whatever the current folder; a name is looked for
 * as given, then in the data folder. rate: frames per second, 4000..192000. flags: 0. NULL on
 * failure, with the reason in quavelin_error(NULL) (the faults of single
 * lines of a configuration file are printed to standard error, as the
 * program prints them). */
QUAVELIN_API quavelin_synth* quavelin_new(const char* config_file, unsigned rate, unsigned flags);

/* The last error of the synthesizer, or of this thread's calls when synth is
 * NULL; "" when there was none. Valid until the next call on that synthesizer. */
QUAVELIN_API const char* quavelin_error(const quavelin_synth* synth);

/* Sets one option; 0, or -1 for an unknown option or a value out of range.
 * Options apply to songs opened afterwards. */
QUAVELIN_API int quavelin_set_option(quavelin_synth* synth, int option, long value);

/* Tunes every key by a Scala scale (.scl) and, unless map_path is NULL, a
 * keyboard mapping (.kbm), as the program's --tuning and --keymap do; a NULL
 * scale_path goes back to equal temperament. 0, or -1 (the tuning stays). */
QUAVELIN_API int quavelin_set_tuning(quavelin_synth* synth, const char* scale_path, const char* map_path);

/* Adds a SoundFont (SF2 or SF3) as the program's --soundfont does: it plays
 * every program and drum note it has, the patches the rest; a later one wins.
 * It is read when the next song opens. 0, or -1. */
QUAVELIN_API int quavelin_add_soundfont(quavelin_synth* synth, const char* path);

/* Messages of the synthesizer (what the program prints) go to the callback,
 * one whole line each without its newline; without a callback they are
 * dropped. Errors always come; information, warnings and texts up to the
 * level QUAVELIN_OPT_VERBOSITY, the program's console levels (0: as -idq
 * prints, 1: as -id, with the song's texts and the end report; 2: as -idv;
 * 3: as -idvv; 4: as -idvvv, every debug line).
 * Called on the thread that is in a call of the synthesizer, before that
 * call returns; never inside a render call: what rendering raises (the end
 * report, notes off) waits in a ring of 64 and comes at the start of the next
 * call that is not a render (open, seek, close, delete, an option, a font),
 * with a warning of how many were dropped if more came at once. */
typedef void (*quavelin_message_callback)(void* user, int type, const char* text);
QUAVELIN_API void quavelin_set_message_callback(quavelin_synth* synth, quavelin_message_callback callback,
                                                void* user);

/* Reads a song (a path is looked up along the configuration's folders as the
 * program does; a memory song is copied, up to 64 MiB) and loads its
 * instruments. A synthesizer plays one song at a time: opening another while
 * one is open fails. NULL on failure. */
QUAVELIN_API quavelin_song* quavelin_open_file(quavelin_synth* synth, const char* path);
QUAVELIN_API quavelin_song* quavelin_open_memory(quavelin_synth* synth, const void* data, size_t size);

/* The next count frames (interleaved stereo, left first) into frames; count
 * is at least 1. The frames written (count, fewer only at the end), 0 at the
 * end of the song, -1 on error (no frames, or a count below 1). The 16-bit
 * frames of a whole song are the samples that `quavelin -Ow -s RATE` writes
 * for it with the same configuration, its tail included (two seconds; with a
 * font, until the voices have died away, at most ten). Float frames come from
 * the mix before the 16-bit conversion, 1.0 at 16-bit full scale: 13 bits
 * finer, and not clipped (a loud passage may go beyond -1.0..1.0, where the
 * 16-bit frames are held at their limits), unless the limiter
 * (QUAVELIN_OPT_LIMITER) holds the mix under full scale, as it does for
 * songs that play SoundFont voices. A float frame is the float at or below
 * the mixed value, so floor(x * 32768) held to -32768..32767 is the 16-bit
 * frame exactly. */
QUAVELIN_API long quavelin_render_s16(quavelin_song* song, int16_t* frames, long count);
QUAVELIN_API long quavelin_render_f32(quavelin_song* song, float* frames, long count);

/* Moves to a frame, 0..quavelin_song_frames, as the program's jump does: the
 * controllers are as the song sets them there, the notes sounding there are
 * silenced (the last event before the frame plays at it). Seeking to 0
 * starts the song afresh: the same frames as a new song. 0, or -1. */
QUAVELIN_API int quavelin_seek(quavelin_song* song, unsigned long long frame);
/* Frames of the whole song, the tail included; 0 for a song that is not open.
 * With a font, until the song has been rendered to its end: the frames to its
 * last event and ten seconds (the longest the tail may ring), then the exact
 * count. */
QUAVELIN_API unsigned long long quavelin_song_frames(const quavelin_song* song);
/* The frame of the song's last event, where its tail begins; 0 for a song
 * that is not open. */
QUAVELIN_API unsigned long long quavelin_song_last_event(const quavelin_song* song);

/* Files and data sets. */

/* Renders the rest of the song into a file as the program writes it with
 * `-O MODE -o path`: mode 'w' WAVE, 'r' raw 16-bit samples, 'f' FLAC, 'v' Ogg
 * Vorbis, 'o' Ogg Opus; 0 picks it from the name's ending (.flac; .ogg or
 * .oga; .opus; .raw; WAVE for any other). Rendered from the start of the
 * song, the file holds the same bytes as the program's. The file is written
 * under a name of its own beside path and takes path's name once complete,
 * so a failed or stopped render leaves no part of a file at path. With the
 * song's stems on (quavelin_song_stems), each channel that sounds goes into
 * a file of its own beside it as well, NAME.chNN.EXT (NN from 01) for path
 * NAME.EXT, as the program's --stems writes them. max_frames:
 * a song that would go on past it is stopped there (0: no limit). The frames
 * written, or -1. */
QUAVELIN_API long long quavelin_render_file(quavelin_song* song, const char* path, int mode,
                                            unsigned long long max_frames);
/* ---- Song control ----
 * Calls on an open song (or its synthesizer) between render calls, on the
 * thread that renders it, as every call of a song. What changes the sound
 * takes effect from the frames not yet rendered: a render call renders ahead
 * by up to one block (2048 frames) beyond the frames it hands over, and those
 * keep what they were rendered with (a song in step with the calls, as live
 * events make it, renders nothing ahead: a change takes effect at once).
 */
#define QUAVELIN_TEMPO_MIN 0.25
#define QUAVELIN_TEMPO_MAX 4.0
#define QUAVELIN_TRANSPOSE_LIMIT 24
#define QUAVELIN_GAIN_MAX (800.0 / 70.0)

/* Plays the song faster (factor above 1) or slower, 0.25..4, with the pitch
 * unchanged: the events from the play position on are retimed from the
 * song's tempo map in exact integers (no error grows from event to event;
 * the song's frames at factor f are its tempo map's length over f, rounded
 * down). The factor stays for the loop's turns and for the synthesizer's
 * later songs. 0, or -1 out of range (the reason in quavelin_error). */
QUAVELIN_API int quavelin_set_tempo(quavelin_song* song, double factor);
/* Moves the notes started from now on by semitones, -24..24; drum channels
 * are not moved, a note moved outside 0..127 is not played, and a note
 * sounding keeps its key until its note-off. Stays for the synthesizer's
 * later songs. 0, or -1 out of range. */
QUAVELIN_API int quavelin_set_transpose(quavelin_song* song, int semitones);
/* The output gain, linear, 0..QUAVELIN_GAIN_MAX: 1.0 is the default
 * amplification (QUAVELIN_OPT_AMPLIFICATION 70, the program's -A 70, whose
 * volume keys move this same gain); the sounding voices follow at once.
 * Setting QUAVELIN_OPT_AMPLIFICATION later replaces it. 0, or -1. */
QUAVELIN_API int quavelin_set_gain(quavelin_synth* synth, double gain);
/* Mutes (on non-zero) or unmutes channel 0..15: muting releases the notes
 * the channel sounds and starts none until unmuted, while its program,
 * controllers and bend go on following the song, so that the next note
 * after unmuting plays the right sound at the right level. Per song. 0, or -1. */
QUAVELIN_API int quavelin_mute_channel(quavelin_song* song, int channel, int on);
/* Where the song stands at the frames handed over, in milliseconds of the
 * song as written (at its own tempo, whatever the factor; a loop's turn
 * goes back to the loop's start); -1 for no song. */
QUAVELIN_API long long quavelin_position_ms(const quavelin_song* song);
/* Adds a SoundFont given as its file's bytes (copied: the caller may free
 * them), as quavelin_add_soundfont adds one by path. 0, or -1. */
QUAVELIN_API int quavelin_add_soundfont_memory(quavelin_synth* synth, const void* data, size_t size);

/* Loops. A song marks its loop by one of these conventions (the style):
 *   "markers"  marker meta events "loopStart" and "loopEnd" (any case)
 *   "cc111"    controller 111 starts the loop, which runs to the song's last event
 *   "cc110"    controller 110 starts it, the next 111 ends it
 *   "cc116"    controllers 116 / 117: loop start (value: count, 0 for ever) / end,
 *              taken for the whole song whichever track holds them
 *   "cc118"    controllers 118 / 119: global loop start (value: count) / end
 *   "auto"     the default: the first of markers, cc118, cc116, cc111 that the
 *              song has (110 / 111 pairs clash with 111 alone: choose cc110)
 *   "none"     no loop
 * The first start of the style counts, and the first end after it (none:
 * the song's last event). A loop ends before the events at its end's tick;
 * it starts with the events at its start's tick. Per song. 0, or -1. */
QUAVELIN_API int quavelin_set_loop_style(quavelin_song* song, const char* style);
/* The loop section plays count times in all, then the song goes on past its
 * end: 1 as written (the start value), -1 for ever, 0 as the song says (the
 * count of 116 or 118; for ever for the other styles). A turn is seamless:
 * the voices sounding ring on into the loop's start, and the notes held at
 * the loop's end get their note-off at the turn, so the frames are those of
 * the song written out with its loop repeated. With turns left,
 * quavelin_song_frames counts them (ULLONG_MAX for ever). A seek's frame
 * counts the song's frames from its start at the current tempo, without the
 * loop's turns, which count afresh. Per song. 0, or -1 for a count below -1. */
QUAVELIN_API int quavelin_set_loops(quavelin_song* song, int count);
/* Called at each turn of the loop with the output frame (from the song's
 * start, counting every frame rendered) where the loop starts again. Called
 * on the rendering thread from inside a render call, before that call hands
 * over the frame: it may not call the library. NULL: none. Per song. 0, or -1. */
typedef void (*quavelin_loop_callback)(void* user, unsigned long long frame);
QUAVELIN_API int quavelin_set_loop_callback(quavelin_song* song, quavelin_loop_callback callback, void* user);

/* Stems: each channel of the song alone, from the same render as the mix.
 * quavelin_song_stems(song, 1) before the song's first frames turns them on
 * (0 turns them off); 0, or -1. quavelin_render_stems_s32 then hands the next
 * count frames as 32-bit mixed values (2^28 at 16-bit full scale, not
 * clipped): the mix into mix (the frames quavelin_render_f32 comes from) and
 * channel c+1 into stems[c] for each of the 16 pointers that is not NULL,
 * every one laid out as the mix is (stems NULL: the mix alone, which needs
 * no stems on). The stems add up to the mix exactly. The
 * result is that of quavelin_render_s16. quavelin_stems_sounded: bit c is set
 * once channel c+1 had a value other than 0 (in what was rendered, which may
 * be up to 2048 frames past what was handed over). */
#define QUAVELIN_STEMS_BY_CHANNEL 1
#define QUAVELIN_STEMS_BY_TRACK 2
#define QUAVELIN_STEM_TRACKS 32
/* quavelin_song_stems(song, QUAVELIN_STEMS_BY_TRACK) gives a stem per track
 * of the file instead: the voices each track's note-ons start, stems[t] for
 * track t+1 of up to QUAVELIN_STEM_TRACKS pointers (tracks from the 32nd on
 * share the last), quavelin_stems_sounded's bit t for track t+1, and files
 * NAME.trNN.EXT from quavelin_render_file. */
QUAVELIN_API int quavelin_song_stems(quavelin_song* song, int on);
QUAVELIN_API long quavelin_render_stems_s32(quavelin_song* song, int32_t* mix, int32_t* const* stems, long count);
QUAVELIN_API unsigned quavelin_stems_sounded(const quavelin_song* song);

/* Note labels: each note-on of the song as the render plays it, in the order
 * they come, frames counted in the song's output frames (-1: none). onset:
 * the first frame the note's voices gave a value other than 0; off: its
 * note-off event; release: where its release began (the note-off, or the
 * sustain pedal let go); end: the last frame its voices gave a value other
 * than 0 (where it was taken, for a cut note). status: 0 played, 1 cut (its
 * voice taken by a later note), 2 lost (no voice). channel 1..16; track the
 * file's track of the note-on, from 1 (-1: not known). A seek starts the
 * labels afresh: the notes played from the seek frame on, at their frames of
 * the song (a seek to 0 gives a new render's labels). quavelin_song_labels(song, 1) before the song's first frames
 * turns them on; 0, or -1. quavelin_song_notes copies up to max of the notes
 * labelled so far (complete once the song has been rendered to its end) and
 * returns how many there are, or -1. */
typedef struct quavelin_note {
  int channel, track, program, bank, key, velocity;
  long long onset, off, release, end;
  int status;
} quavelin_note;
QUAVELIN_API int quavelin_song_labels(quavelin_song* song, int on);
QUAVELIN_API long quavelin_song_notes(const quavelin_song* song, quavelin_note* notes, long max);

QUAVELIN_API void quavelin_close(quavelin_song* song);    /* NULL or closed: nothing */
QUAVELIN_API void quavelin_delete(quavelin_synth* synth); /* closes its song too; NULL: nothing */
QUAVELIN_API const char* quavelin_version(void);          /* "MAJOR.MINOR.PATCH" */

/* ---- Live events: playing a synthesizer as an instrument ----
 * Events sent to a synthesizer sound in the next live render call, from the
 * frame given (0: the call's first frame). One thread may send while another
 * renders: the events go through a queue of fixed size (QUAVELIN_OPT_EVENT_QUEUE)
 * that neither side waits on. Sending is for that one thread alone (one
 * sender at a time); every other call stays with the rendering thread.
 *
 *   quavelin_preload(synth);                         // instruments loaded now
 *   quavelin_note_on(synth, 0, 60, 100, 0);          // at the next call's frame 0
 *   quavelin_render_live_f32(synth, frames, 256);    // from the host's audio callback
 *
 * The events are the MIDI bytes --live plays, decoded the same way: channel
 * messages (running status too), SysEx (a GM System On or GS reset resets
 * every channel), system common and real time messages skipped; a message
 * cut short by the next status byte, and data bytes with no status, are
 * dropped. A frame at or past the count of the next render call takes effect
 * at the start of the call after it. Events of one frame play in the order
 * sent.
 *
 * With a song open, quavelin_render_s16/_f32 of the song plays the events,
 * mixed into the song, each from its frame of that call. A song renders a
 * mixing block of 2048 frames ahead of the calls (the frames the program
 * writes) until the synthesizer is sent its first event; from then on its
 * every song renders exactly the frames each call asks for, its steps ending
 * where events fall. That first event sounds from the first frame not
 * rendered ahead yet, unless QUAVELIN_OPT_SONG_IN_STEP asked for songs in
 * step from their start. In step, a song's frames may differ from the
 * program's where its limiter acts (it cannot look past a call's end) and
 * by rounding where a voice's control period is cut at a call's end; with
 * stems on, songs stay a block ahead.
 *
 * The senders' results: 0, or -1 with the reason in quavelin_send_error
 * (bad arguments; a full queue: the events that did not fit are lost and
 * counted in quavelin_events_lost). A failing send writes no text and
 * allocates nothing, so that an audio thread may send; only a handle that is
 * not a synthesizer's sets quavelin_error(NULL) of the sending thread.
 */
QUAVELIN_API int quavelin_send_midi(quavelin_synth* synth, const void* bytes, size_t length, long frame);
/* channel 0..15, note, velocity, controller, value and program 0..127; a
 * velocity of 0 is a note-off; bend 0..16383, 8192 the centre. */
QUAVELIN_API int quavelin_note_on(quavelin_synth* synth, int channel, int note, int velocity, long frame);
QUAVELIN_API int quavelin_note_off(quavelin_synth* synth, int channel, int note, long frame);
QUAVELIN_API int quavelin_control(quavelin_synth* synth, int channel, int controller, int value, long frame);
QUAVELIN_API int quavelin_program(quavelin_synth* synth, int channel, int program, long frame);
QUAVELIN_API int quavelin_pitch_bend(quavelin_synth* synth, int channel, int bend, long frame);
/* Events lost to a full queue since the synthesizer was made (any thread). */
QUAVELIN_API unsigned long long quavelin_events_lost(const quavelin_synth* synth);
/* Why the last send to the synthesizer failed, a constant text ("" when none
 * has failed; any thread). For a handle that is no synthesizer's, quavelin_error(NULL). */
QUAVELIN_API const char* quavelin_send_error(const quavelin_synth* synth);
/* The options that may change while another thread renders, from a sender's
 * thread, taking effect at the start of the next render call (live or a
 * song's): QUAVELIN_OPT_REVERB_LEVEL and QUAVELIN_OPT_CHORUS_LEVEL 0..127,
 * and QUAVELIN_OPT_FONT_VOICES 16..1024, the font voices new notes may take
 * within the pool the option had when rendering started (voices sounding
 * above the new count fade out; a song opened, or live rendering started
 * again after one, sizes the pool afresh). Allocates nothing and waits on nothing.
 * 0, or -1 (another option, or a value out of range: quavelin_send_error). */
QUAVELIN_API int quavelin_set_live_option(quavelin_synth* synth, int option, long value);

/* Loads, on the calling thread, every instrument the configuration and the
 * fonts added name (a font's every preset, whole), so that live rendering
 * never has to. It may take seconds for a large font. A font added after the
 * first live render plays once quavelin_preload runs again. 0, or -1 (a font
 * added could not be read: the rest is loaded all the same). */
QUAVELIN_API int quavelin_preload(quavelin_synth* synth);

/* The programs the synthesizer's fonts define, once they are read
 * (quavelin_preload, or a song opened): visit(user, bank, program, name) for
 * each, by bank then program, with the name the font gives it; bank 128 holds
 * the drum kits. A program two fonts define is listed once, as the font that
 * plays it names it. How many there are (0: no font read), or -1. */
typedef void (*quavelin_program_visit)(void* user, int bank, int program, const char* name);
QUAVELIN_API int quavelin_font_programs(quavelin_synth* synth, quavelin_program_visit visit, void* user);

/* The next count frames (interleaved stereo, 1.0 or 32767 at full scale, as
 * quavelin_render_*) of what the events started, with every event queued for
 * this call applied at its frame; count frames, or -1 on error (a song open:
 * its own render plays the events then; a count below 1; no frames). The first call starts
 * every channel afresh.
 * Once quavelin_preload has run, a render allocates nothing, takes no lock
 * and makes no system call. Without it, a note whose instrument is not loaded
 * yet loads it on the calling thread, inside the render (a patch or a font's
 * whole preset: it may take long); one that fails to load is reported once,
 * and its notes stay silent. What rendering raises (a failed load, notes
 * lost) comes to the message callback at the next call that is not a render
 * or a send (senders may be on another thread: they never call back). */
QUAVELIN_API long quavelin_render_live_s16(quavelin_synth* synth, int16_t* frames, long count);
QUAVELIN_API long quavelin_render_live_f32(quavelin_synth* synth, float* frames, long count);

#ifdef __cplusplus
}
#endif

#endif
