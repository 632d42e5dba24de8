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
  QUAVELIN_OPT_VERBOSITY = 11          /* 0..4: messages up to this level go to the callback (0):
                                          0 what -idq prints; 1 the song's texts and the end
                                          report; 2 what -v adds; 3 what -vv adds; 4 every
                                          debug line (each sample of each instrument loaded) */
};

/* A synthesizer that reads its configuration as the program reads one named
 * with -c: config_file NULL reads the installed configuration (the data
 * folder's quavelin.cfg), whatever the current folder; a name is looked for
 * as given, then in the data folder. rate: frames per second, 4000..65000. flags: 0. NULL on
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
 * program does; a memory song is copied, up to 2 MiB) and loads its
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
 * 16-bit frames are held at their limits). A float frame is the float at or
 * below the mixed value, so floor(x * 32768) held to -32768..32767 is the
 * 16-bit frame exactly. */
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
 * so a failed or stopped render leaves no part of a file at path. max_frames:
 * a song that would go on past it is stopped there (0: no limit). The frames
 * written, or -1. */
QUAVELIN_API long long quavelin_render_file(quavelin_song* song, const char* path, int mode,
                                            unsigned long long max_frames);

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
QUAVELIN_API int quavelin_song_stems(quavelin_song* song, int on);
QUAVELIN_API long quavelin_render_stems_s32(quavelin_song* song, int32_t* mix, int32_t* const* stems, long count);
QUAVELIN_API unsigned quavelin_stems_sounded(const quavelin_song* song);

/* Note labels: each note-on of the song as the render plays it, in the order
 * they come, frames counted in the song's output frames (-1: none). onset:
 * the first frame the note's voices gave a value other than 0; off: its
 * note-off event; release: where its release began (the note-off, or the
 * sustain pedal let go); end: the last frame its voices gave a value other
 * than 0 (where it was taken, for a cut note). status: 0 played, 1 cut (its
 * voice taken by a later note), 2 lost (no voice). channel 1..16; track -1
 * (not known). quavelin_song_labels(song, 1) before the song's first frames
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

#ifdef __cplusplus
}
#endif

#endif
