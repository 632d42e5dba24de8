// Playing songs a step at a time, for the library (library/quavelin.cpp): the
// synthesizer's set-up as the program's start-up does it, a song read from a
// stream, and its frames handed over one mixing block at a time, the same
// frames the program writes to a WAVE file.
// Threads: a synthesizer is used from one thread at a time; each call works on
// the engine it is given, or the one its song was opened on.
#pragma once

#include <cstddef>
#include <cstdint>

struct InputStream;

constexpr int STEP_MAX_FRAMES = 2048;  // a step hands over at most one mixing block
constexpr int SYNTH_MIN_RATE = 4000;   // Hz
constexpr int SYNTH_MAX_RATE = 192000;  // the library's range; the program's -s stops at 65000

// Settings a library user may change, as the program's options do.
enum SynthSetting {
  SETTING_POLYPHONY = 1,           // -p: 1..MAX_POLYPHONY
  SETTING_AMPLIFICATION = 2,       // -A: 0..MAX_AMPLIFICATION percent
  SETTING_CONTROL_RATIO = 3,       // -C: 1..255, 0 = from the rate
  SETTING_DRUM_CHANNELS = 4,       // -D: mask, bit n-1 for channel n
  SETTING_QUIET_CHANNELS = 5,      // -Q: mask
  SETTING_ANTIALIASING = 6,        // -a: 0 or 1
  SETTING_FAST_DECAY = 7,          // -f: 0 or 1
  SETTING_FAST_PANNING = 8,        // -F: 0 or 1
  SETTING_UNLOAD_INSTRUMENTS = 9,  // -U: 0 or 1
  SETTING_DEFAULT_PROGRAM = 10,    // -I: 0..127
  // The effects: -1 on for songs that play font voices, 0 off, 1 on; levels 0..127.
  SETTING_REVERB = 20,             // --reverb
  SETTING_REVERB_LEVEL = 21,
  SETTING_CHORUS = 22,             // --chorus
  SETTING_CHORUS_LEVEL = 23,
  SETTING_LIMITER = 24,            // --limiter
  SETTING_FONT_VOICES = 13,        // --font-voices: MIN_FONT_VOICES..MAX_FONT_VOICES
  SETTING_BANK_SELECT = 14,        // --bank-select: 0 auto, 1 GS, 2 XG, 3 GM2 (11 and 12 are the library's own)
  SETTING_INTERPOLATION = 15,      // --interpolation: 0 linear, 1 cubic, 2 sinc
};

struct Synth;
struct EngineState;
// A synthesizer whose output is the frames of its song steps, 16-bit stereo
// at rate Hz; null when memory runs out. delete_synth frees it.
Synth* new_library_synth(int32_t rate);
// 0, or -1 for an unknown setting or a value out of range (nothing changes).
int synth_set_setting(EngineState& engine, int setting, long value);
// Names a SoundFont as --soundfont does; it opens with the next song.
void synth_add_soundfont(EngineState& engine, const char* path);
// A Scala tuning as --tuning and --keymap give it (map null: none); a null
// scale plays equal temperament again. 0, or -1 after a message (nothing changes).
int synth_set_tuning(EngineState& engine, const char* scale_path, const char* map_path);

struct SongSteps;
// Reads a song (name for messages) and loads its instruments; the stream is
// closed. Null after reporting why. One song at a time per engine, which
// every other call on the song then plays through.
SongSteps* song_steps_open(EngineState& engine, InputStream* input, const char* name);
// Renders the next step: *frames points at the 16-bit stereo frames it made
// (valid until the next call), and the count is returned, 0 at the end.
int32_t song_steps_next(SongSteps* song, const int16_t** frames);
// The same, with the step ending after at most `most` frames (1..STEP_MAX_FRAMES)
// even inside a mixing block, so that events from outside the song can apply
// at any frame. The frames are the program's where the limiter and the
// voices' control periods see no difference: those of a step cut short are
// limited without seeing past its end, and a voice's run ends there. With
// stems on, steps end with blocks as song_steps_next's do.
int32_t song_steps_next_within(SongSteps* song, int32_t most, const int16_t** frames);
// Moves to a frame, 0..song_steps_frames: the controllers as they are there,
// every voice silenced (the last event before the frame plays at it), as the
// program's jump does; in the tail what is left is silence. 0, or -1.
int song_steps_seek(SongSteps* song, uint64_t frame);
// Frames of the whole song, the tail included. A font song's tail ends once
// its voices have died away: until it has been rendered to its end this is
// the longest it may be (the last event and 10 s), then the exact count.
uint64_t song_steps_frames(const SongSteps* song);
// The frame of the song's last event: where its tail begins.
uint64_t song_steps_last_event(const SongSteps* song);
// The last step's frames as mixed, before the 16-bit conversion: 32-bit values
// at 2^28 for full scale, not clipped (valid until the next call).
constexpr float STEP_MIX_FULL_SCALE = 268435456.0f;
const int32_t* song_steps_mix(const SongSteps* song);
// The song's title and copyright as its file gave them ("" when it gave none),
// for the tags of a file it is written to.
const char* song_steps_title(const SongSteps* song);
const char* song_steps_copyright(const SongSteps* song);
// Frees the song (and its instruments under SETTING_UNLOAD_INSTRUMENTS).
void song_steps_close(SongSteps* song);

// ---- Song control (engine/song_control.cpp) ----
// Calls on the song between steps. The tempo factor and the transposition
// stay with the engine for its later songs; the mutes, the loop count, style
// and callback are the song's.
// Retimes the events not yet rendered at a tempo factor, 0.25..4 (the
// pitch stays): 0, or -1 for a factor out of range or a song without timing.
int song_steps_set_tempo(SongSteps* song, double factor);
// Semitones -24..24 for the notes started from now on (drums stay): 0, or -1.
int song_steps_set_transpose(SongSteps* song, int semitones);
// Channel 0..15: muting releases its notes; 0, or -1.
int song_steps_mute(SongSteps* song, int channel, bool muted);
// Plays of the loop section in all (1: as written, -1: forever, 0: as the song
// says); 0, or -1 for a count below -1.
int song_steps_set_loops(SongSteps* song, int count);
// The loop convention by name (loop_style_name); 0, or -1 for an unknown name.
int song_steps_set_loop_style(SongSteps* song, const char* name);
void song_steps_set_loop_callback(SongSteps* song, void (*call)(void* user, unsigned long long frame), void* user);
// Samples of the song played up to the last step's end, at its current tempo.
int64_t song_steps_position(const SongSteps* song);
// Samples at the current tempo as samples of the song as written (factor 1).
int64_t song_steps_as_written(const SongSteps* song, int64_t samples);
// The output rate the song renders at.
int32_t song_steps_rate(const SongSteps* song);
// The linear output gain, 0..MAX_AMPLIFICATION / 70 (1.0: the default -A 70);
// 0, or -1 out of range. A later amplification setting replaces it.
int synth_set_gain(EngineState& engine, double gain);
// Names a SoundFont given as its file's bytes (copied), as synth_add_soundfont
// names one by path; it is read with the next song. 0.
int synth_add_soundfont_bytes(EngineState& engine, const void* data, size_t size);
