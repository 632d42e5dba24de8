// MIDI file reader: Standard MIDI File parser and play list construction.
#pragma once

#include <cstdint>

struct InputStream;

enum EventType : uint8_t {
  PE_NONE = 0,
  PE_NOTE_ON = 1,          // a = note, b = velocity (0 stays a note-on)
  PE_NOTE_OFF = 2,         // a = note, b = release velocity
  PE_KEY_PRESSURE = 3,     // a = note, b = pressure
  PE_VOLUME = 4,           // controller 7
  PE_PANNING = 5,          // controller 10
  PE_SUSTAIN = 6,          // controller 64
  PE_EXPRESSION = 7,       // controller 11
  PE_PITCH_BEND = 8,       // bend = a + 128 x b
  PE_PROGRAM = 9,          // a = program
  PE_TEMPO = 10,           // tick list only: tempo = a x 65536 + b x 256 + channel
  PE_BEND_RANGE = 11,      // a = range in semitones
  PE_SOUND_OFF = 12,       // controller 120
  PE_CONTROLLER_RESET = 13,  // controller 121
  PE_NOTES_OFF = 14,       // controller 123
  PE_BANK_SELECT = 15,     // controller 0, or 32 with value 0
  PE_END = 99,             // closes every play list
};

// One element of the play list.
struct PlayEvent {
  int32_t time;     // output samples from the start of the song
  uint8_t channel;  // 0..15
  uint8_t type;     // PE_*
  uint8_t a;
  uint8_t b;
};
static_assert(sizeof(PlayEvent) == 8);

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

// Reads a whole song and returns its play list (the caller frees it), or null
// after reporting why. The two out-parameters are 0 after a failure.
PlayEvent* read_song(InputStream* stream, int* event_count, int32_t* total_samples);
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
int show_meta_text(uint32_t length, const char* label);  // 0, or -1 on a short read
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

// Returns the reader's program-wide state (running status, parameter selection,
// tick rate) to its start values and frees any tick list left over.
void reset_midi_reader();

// Name of a PE_ code, for traces and test output.
const char* event_name(int type);
