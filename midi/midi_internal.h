// MIDI file reader, inside view: the tick list, the parser's steps and the
// tick rate. For the reader's own files, its tests and benchmarks; other
// folders include midi/midi.h.
#pragma once

#include <cstdint>

#include "midi/midi.h"

// One node of the tick list.
struct TickEvent {
  int32_t time;  // MIDI ticks from the start of the song
  uint8_t channel;
  uint8_t type;
  uint8_t a;
  uint8_t b;
  TickEvent* next;
};

constexpr int32_t DEFAULT_TEMPO = 500000;  // microseconds per quarter note until a tempo event
// Longest meta text shown; the rest of a longer text is read past.
constexpr uint32_t MAX_META_TEXT = 65535;

// Read_song's first step: reads from stream from now on, track time 0, and a
// tick list without nodes (any left over is freed).
void begin_song(InputStream* stream);
// 0 at end of track, -1 when the chunk header cannot be read, -2 on a bad chunk or event.
// With append set the track follows the last node of the list (format 2);
// otherwise it starts at tick 0 and merges with the tracks read before.
int read_track_chunk(int append);
// The next event that becomes a node, END_OF_TRACK, or null on failure.
TickEvent* read_midi_event();
extern TickEvent* const END_OF_TRACK;
uint32_t read_varlen();
// Shows a meta text of length bytes after label; when keep is given, the text
// as shown is also copied into it (SONG_TEXT_SIZE bytes). 0, or -1 on a short read.
int show_meta_text(uint32_t length, const char* label, char* keep = nullptr);
void free_tick_list();
// The tick list with every track read so far merged in: its first node, and
// the number of nodes (the first included).
TickEvent* tick_list_head();
int tick_list_count();

// The tick rate: output samples per tick in 16.16 fixed point, as an integer
// part and a fraction (1/65536 sample, the "correction").
extern int32_t samples_per_tick;
extern int32_t tick_fraction;
// Sets the tick rate for a tempo (microseconds per quarter) and reports it.
void set_tick_rate(int32_t tempo, int divisions);
// Builds the play list from the tick list, frees the tick list.
PlayEvent* build_play_list(int divisions, int* event_count, int32_t* total_samples);

// ---- MIDI 1.0 bytes both readers take ----
constexpr uint8_t SYSEX_START = 0xF0;

// Controllers the engine takes, and the parameter selection ones.
enum Controller : uint8_t {
  CTL_BANK_SELECT = 0,
  CTL_DATA_ENTRY = 6,
  CTL_VOLUME = 7,
  CTL_PANNING = 10,
  CTL_EXPRESSION = 11,
  CTL_BANK_SELECT_LSB = 32,
  CTL_SUSTAIN = 64,
  CTL_NRPN_LSB = 98,
  CTL_NRPN_MSB = 99,
  CTL_RPN_LSB = 100,
  CTL_RPN_MSB = 101,
  CTL_SOUND_OFF = 120,
  CTL_CONTROLLER_RESET = 121,
  CTL_NOTES_OFF = 123,
};
