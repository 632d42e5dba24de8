// Song control, inside view: the tempo factor, transposition, channel mutes,
// the output gain and the loop, as the event loops of the program and of the
// library's song steps apply them. The calls that set them are in
// engine/engine.h (the program's options) and engine/song_steps.h (the library).
// Threads: player thread, like everything in the engine; the calls made per
// event or per run allocate nothing, take no lock and make no system call.
#pragma once

#include <cstdint>

#include "midi/midi.h"

struct EngineState;

constexpr int TEMPO_FRACTION_BITS = 16;
constexpr uint32_t TEMPO_AS_WRITTEN = 1u << TEMPO_FRACTION_BITS;  // a factor of 1 in 16.16
constexpr uint32_t TEMPO_LOWEST = TEMPO_AS_WRITTEN / 4;           // 0.25
constexpr uint32_t TEMPO_HIGHEST = TEMPO_AS_WRITTEN * 4;          // 4
constexpr int TRANSPOSE_LIMIT = 24;  // semitones either way
constexpr int LOOP_FOREVER = -1;     // loop count: the loop section plays until the song is closed

// Which of a song's loop conventions sets its loop.
enum LoopStyle {
  LOOP_STYLE_AUTO = 0,     // markers, then 118/119, then 116/117, then 111 to the end
  LOOP_STYLE_MARKERS = 1,  // "loopStart" / "loopEnd" markers
  LOOP_STYLE_CC111 = 2,    // 111 starts a loop that runs to the song's end
  LOOP_STYLE_CC110 = 3,    // 110 starts and 111 ends the loop
  LOOP_STYLE_CC116 = 4,    // 116 / 117: each track loops on its own (a count of 0 forever: the whole song)
  LOOP_STYLE_CC118 = 5,    // 118 / 119 (global loops)
  LOOP_STYLE_NONE = 6,     // the song plays as written
  LOOP_STYLES = 7,
};
// The style's name as options write it ("auto", "markers", "cc111" ...), and
// the style of a name, or -1.
const char* loop_style_name(int style);
int loop_style_of(const char* name);

// Called at each turn of the loop with the output frame (from the song's
// start, as rendered) where the loop starts again; on the thread that renders.
using LoopTurnCall = void (*)(void* user, unsigned long long frame);

struct SongControl {
  // ---- Chosen by the user: kept from song to song ----
  uint32_t tempo_factor = TEMPO_AS_WRITTEN;  // 16.16, TEMPO_LOWEST..TEMPO_HIGHEST
  int32_t transpose = 0;                     // semitones, drum channels untouched
  int32_t loop_count = 1;  // plays of the loop section in all; LOOP_FOREVER; 0: as the song says
  int32_t loop_style = LOOP_STYLE_AUTO;
  double gain = -1.0;  // linear output gain, 1.0 = the default amplification; below 0: from -A
  LoopTurnCall loop_turned = nullptr;
  void* loop_user = nullptr;

  // ---- Of the song playing ----
  const SongTiming* timing = nullptr;  // the reader's, while the song plays
  uint32_t list_factor = TEMPO_AS_WRITTEN;  // the factor the list's times are at
  bool retimed = false;  // the times come from the tempo map rather than as read
  int64_t frames_before = 0;  // output frames = play_position + frames_before
  uint32_t muted = 0;         // bit n: channel n's notes are not started
  int32_t loop_start = -1;      // event index where the loop starts again, -1: no loop
  int32_t loop_end = -1;        // first event index after the loop (the turn comes before it)
  int32_t loop_start_time = 0;  // samples at the list's factor: where a turn goes back to
  int32_t loop_end_time = 0;    // samples at the list's factor: where the turn comes
  int32_t style_in_use = LOOP_STYLE_NONE;  // the style that found the loop
  int32_t song_loop_count = 1;  // loop_count, or the song's own count for 0
  int32_t turns_done = 0;
  // Track loops played out: the song's list as read and its timing, while
  // `unrolled` (owned, with its timing's arrays) plays in its place.
  PlayEvent* written_list = nullptr;
  const SongTiming* written_timing = nullptr;
  int32_t written_length = 0;
  uint32_t written_factor = TEMPO_AS_WRITTEN;  // the factor the written list's times are at
  bool written_retimed = false;
  PlayEvent* unrolled = nullptr;
  SongTiming unrolled_timing{};
  // The key each held key of a channel sounds as, plus 1 (0: not held), so that
  // a note-off after a change of transposition ends the note it started.
  uint8_t sounding_key[MIDI_CHANNELS][128] = {};
};

// ---- Per song: what the event loops call ----
// At a song's start (after seek_to 0), with the reader's timing of its play
// list of count events: the list is timed at the chosen factor, and the loop
// found by the chosen style. A timing of another list is not used.
void begin_song_control(EngineState& engine, const SongTiming* timing, int count);
// Applies the events due at the play position and turns the loop when its end
// is reached. 1 when the cursor stands on PE_END (the song's end), else 0.
int apply_due_events(EngineState& engine);
// Samples from the play position to the next event or the loop's turn.
int32_t samples_to_next_stop(EngineState& engine);
// The output frame of the play position: frames rendered since the song started.
uint64_t output_frame(const EngineState& engine);
// The frames the song still has to play from the play position to PE_END, its
// remaining loop turns included; INT64_MAX when the loop plays forever.
int64_t frames_to_end(const EngineState& engine);
// After a seek: the loop's turns count afresh and output frames are song samples.
void restart_song_control(EngineState& engine);
// At a song's end: nothing of it is left (the engine may play live next).
void end_song_control(EngineState& engine);

// A note event (note-on, note-off, key pressure) moved by the transposition,
// drum channels untouched: a note-off ends the key its note-on started, the
// transposition then whatever it is. False when the note plays nothing (moved
// past the 128 keys). Songs and live playing both play their notes through it.
bool transpose_note(EngineState& engine, PlayEvent* event);

// ---- Changes while the song plays (the library's calls and the options) ----
// Retimes the events from the play position on for a factor (16.16); 0, or -1
// when the song has no tempo map.
int retime_song(EngineState& engine, uint32_t factor);
void set_song_transpose(EngineState& engine, int semitones);
// Mutes or unmutes a channel: muting releases the notes it sounds.
void set_channel_muted(EngineState& engine, int channel, bool muted);
// The changes a library call makes to the song playing: 0, or -1 for a value
// out of range (or, for the tempo, a song without a tempo map).
int change_tempo(EngineState& engine, double factor);
int change_loops(EngineState& engine, long count);
int change_loop_style(EngineState& engine, const char* name);
int set_output_gain(EngineState& engine, double gain);
// Sets the master gain from the gain chosen (or the amplification) and gives
// it to the voices sounding.
void apply_output_gain(EngineState& engine);
// The master gain: the gain chosen, else the amplification (percent / 100).
double amplification_gain(const EngineState& engine);
