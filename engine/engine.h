// Playback engine, public face: playing one file, the player commands an
// interface sends, and the engine's reset. Channels, voices, the event loop,
// the resampler and the mixer are declared in engine/engine_internal.h.
// Threads: everything here runs on the player thread; the engine's records
// (channels, voices, buffers) belong to that thread alone.
#pragma once

#include <cstdint>

enum PlayerCommand {
  CMD_NONE = 0,
  CMD_QUIT = 1,
  CMD_NEXT = 2,
  CMD_PREVIOUS = 3,
  CMD_FORWARD = 4,   // value: samples
  CMD_BACK = 5,      // value: samples
  CMD_JUMP = 6,      // value: sample position
  CMD_RESTART = 8,
  CMD_PREVIOUS_FILE = 11,
  CMD_VOLUME = 12,   // value: percent to add
  CMD_LOAD_FILE = 13,
  CMD_TUNE_END = 14,
};
const char* cmd_name(int command);

// One synthesizer's engine record (engine_internal.h); every engine call takes
// the one it works on.
struct EngineState;
// The records of the engine's synthesizer, for the front ends that drive it.
struct BankState;
struct Settings;
struct MessageTarget;
struct InstrumentLoading;
BankState* engine_banks(const EngineState& engine);
const Settings& engine_settings(const EngineState& engine);
const MessageTarget* engine_messages(const EngineState& engine);
struct OutputState;
OutputState& engine_output(const EngineState& engine);
// Sends the notices the render path raises (a voice's handlers, on the thread
// that renders) to target instead of the engine's own messages, or back to
// them with null: live playing's render thread and JACK callback may not print.
void set_render_notices(EngineState& engine, const MessageTarget* target);
// What the engine's synthesizer loads its instruments with.
InstrumentLoading loading_of(const EngineState& engine);

// What an interface shows, and where its commands come from: the engine
// reports through the record it is given and never includes an interface.
// Each operation is called on the player thread.
struct PlayerCallbacks {
  void* context;  // the interface's own record, handed to every operation
  int (*poll_command)(void* context, int* value);  // a PlayerCommand code, CMD_NONE when idle
  void (*refresh)(void* context);
  void (*reset_display)(void* context);
  void (*show_file_name)(void* context, const char* name);
  void (*show_total_time)(void* context, int samples);
  void (*show_current_time)(void* context, int samples);
  void (*show_note)(void* context, int voice);
  void (*show_master_volume)(void* context, int percent);
  void (*show_program)(void* context, int channel, int program);
  void (*show_volume)(void* context, int channel, int value);
  void (*show_expression)(void* context, int channel, int value);
  void (*show_panning)(void* context, int channel, int value);
  void (*show_sustain)(void* context, int channel, int value);
  void (*show_pitch_bend)(void* context, int channel, int value);
};
// The record the engine reports through; nullptr puts back the silent one
// (no display, no commands), which is also the start value.
void set_player_callbacks(EngineState& engine, const PlayerCallbacks* callbacks);

// Plays one MIDI file ("-": standard input) through the current output mode;
// returns a PlayerCommand code telling the play list what comes next, or -1
// when the file could not be read.
int play_one_file(EngineState& engine, const char* name);
// Songs play_one_file could not play since the start (or the engine's reset):
// unreadable, not a MIDI file, or not one instrument for their notes.
int failed_song_count(EngineState& engine);

// Limits the voice kernels to the named set (portable, sse2, sse41, avx2,
// avx512) and the narrower ones: the widest of them this CPU runs is used
// from now on. 0, or -1 for an unknown name. For start-up, before rendering.
int limit_voice_kernels(const char* name);

// Returns channels, voices, counters and playback state to their start values.
void reset_engine(EngineState& engine);

// Frames per render call when a song is rendered as live playing renders it
// (--period outside --live): a voice's control ticks depend on where the
// render calls split, so a file rendered in the same periods as a live
// performance gives the same samples. 0: whole blocks (the default).
void set_song_render_period(EngineState& engine, int frames);


// ---- Stems: each channel's share of the mix ----
// With stems on, every voice is mixed into the bus of its channel as well and
// the buses add up to the mix exactly (32-bit values before saturation); the
// mix stays what it is without them. A sink, when given, is handed each block
// right after the mix goes to the output: stems[c] the block's frames of
// channel c in the mix's layout, sounded bit c set once channel c had a value
// other than 0 (up to this block). Player thread, like the rest of the engine.
constexpr int STEM_CHANNELS = 16;
// By track instead (set_stems_by_track): stem t is the file's track t (from
// 0), for the voices its note-ons started; tracks from STEM_BUSES - 1 on share
// the last stem. Every stem index below is a channel or a track as chosen.
constexpr int STEM_BUSES = 32;
struct StemSink {
  void* context;
  void (*block)(void* context, const int32_t* const* stems, uint32_t sounded, int32_t frames);
};
// Stems on (sink may be null) or off (on false), each song's from its start;
// 0, or -1 when memory runs out (stems stay off).
int set_engine_stems(EngineState& engine, bool on, const StemSink* sink);
// Stems by track (on) or by channel (off, the start value), for the songs
// played from now on; with stems on.
void set_stems_by_track(EngineState& engine, bool on);
bool stems_by_track(const EngineState& engine);
// The last block's frames of a stem (valid until the next render) and the
// stems that have sounded; null and 0 while stems are off.
const int32_t* engine_stem_block(const EngineState& engine, int channel);
uint32_t engine_stems_sounded(const EngineState& engine);
// At a song's start (play list in engine.event_list), with stems on: a share
// of the send effects for every channel with notes, when the song may send,
// each silent. Allocates: before the song renders, never while it does. 0,
// or -1 when memory ran out (those channels' effects go to another stem).
int prepare_stems(EngineState& engine);

// ---- Note labels: each note as the engine played it ----
// With labels on, every note-on of a song gets a record, in the order they
// come: frames are output frames of the render; -1 where there is none.
// onset: the first frame the note's voices gave a value other than 0; off:
// its note-off event; release: where its release began (the note-off, or the
// pedal let go, or a sound-off); end: the last frame its voices gave a value
// other than 0. A note that found no voice is lost; one whose voice was
// taken by a later note is cut (its end is where it was taken).
enum NoteStatus : uint8_t { NOTE_PLAYED = 0, NOTE_CUT = 1, NOTE_LOST = 2 };
struct NoteLabel {
  int32_t channel;  // 0..15
  int32_t track;    // the file's track, from 0; -1: not known
  int32_t program, bank, key, velocity;
  int64_t onset, off, release, end;
  int32_t status;  // NoteStatus
};
// Labels on for the songs played from now on (their stems' buses with them)
// or off; 0, or -1 when memory runs out.
int set_engine_labels(EngineState& engine, bool on);
// The labels of the song so far, and how many; null and 0 while off. A seek
// starts them afresh: they hold the notes played from the seek on (frames
// still in output frames, which count the song's frames after a seek), so a
// seek to 0 gives the labels of a song rendered anew.
// Reading them looks at what the font voices' runs still hold back (engine/note_labels.cpp).
const NoteLabel* engine_labels(EngineState& engine, int32_t* count);
// At a song's start (play list in engine.event_list): room for its notes.
// Allocates: called before the song renders, never while it does. 0, or -1.
int prepare_labels(EngineState& engine);
// The frame of the song's last event (its end before the tail).
int32_t engine_song_length(const EngineState& engine);

// ---- Live playing ----
// Events applied as they come rather than from a play list. Every call below
// is made by the one thread that renders (the live driver's render thread or
// the JACK process thread), after live_engine_start; none allocates, locks,
// waits or makes a system call.
struct PlayEvent;
constexpr int LIVE_MAX_FRAMES = 2048;  // frames one live_render call may ask for

// Channels and voices to their start values, position 0, master gain set;
// the font voices' pool sized as the settings ask (it allocates only when
// they changed since the pool was last sized).
void live_engine_start(EngineState& engine);
// Font voices new notes may take, 1..the pool's size, at once: voices above
// fade out.
void live_set_font_voices(EngineState& engine, int voices);
// Applies one event at the current position, with sound (PE_SYSTEM_RESET too).
void live_apply_event(EngineState& engine, const PlayEvent* event);
// Renders frames (1..LIVE_MAX_FRAMES) into out: stereo pairs, or mono values,
// as the current output's format says; the scale of the output converters.
// The position goes back by 2^30 frames once it reaches that, so that it
// never overflows however long live playing goes on.
void live_render(EngineState& engine, int32_t* out, int32_t frames);
// Voices sounding (any state but idle).
int live_sounding_voices(EngineState& engine);
// Ends every note: sustain off and notes off on every channel.
void live_release_all(EngineState& engine);
// Where the instrument a note-on would play lives: *drum is 1 for a drum set,
// *bank and *slot pick the entry (bank 0 when the channel's bank has none
// mapped). 0, or -1 when the note plays the default patch or no instrument.
int live_note_instrument(EngineState& engine, int channel, int note, int* drum, int* bank, int* slot);
// The SoundFont preset a note-on would play instead, when a font plays it:
// 0 with *font and *preset set, or -1 when the patches play the note. The
// note may start once soundfont_preset_loaded says so.
struct SoundFont;
struct SfPreset;
int live_note_font(EngineState& engine, int channel, int note, SoundFont** font, const SfPreset** preset);
// Loads on the calling thread (not the render path) what plays a slot: the
// font preset that plays it, whole, else its patch, which is returned for the
// caller to put in its table (null when the slot maps no patch, a font plays
// it, or the load failed, reported).
struct PatchInstrument;
PatchInstrument* live_load_slot(EngineState& engine, int drum, int bank, int slot);
// The instruments live playing starts with: every mapped slot (all), else
// the default program of bank 0, each through live_load_slot; loaded is told
// of each patch slot with a name, with what its load gave (null: failed).
using LiveSlotLoaded = void (*)(void* context, int drum, int bank, int slot, PatchInstrument* instrument);
void live_preload(EngineState& engine, bool all, LiveSlotLoaded loaded, void* context);

// ---- Song control for every song (the program's options) ----
// 0, or -1 for a value out of range (nothing changes): a tempo factor
// 0.25..4 (the pitch stays), a transposition of -24..24 semitones (drums
// stay), the plays of a song's loop section (1: as written; 0: as the song
// says), the loop convention by name ("auto", "markers", "cc111", "cc110",
// "cc116", "cc118", "none").
int choose_tempo_factor(EngineState& engine, double factor);
int choose_transpose(EngineState& engine, long semitones);
int choose_loop_count(EngineState& engine, long count);
int choose_loop_style(EngineState& engine, const char* name);
// The chosen song control of another engine (a batch job's synthesizer).
void copy_song_control(EngineState& to, const EngineState& from);
