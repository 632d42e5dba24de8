// MIDI file reader, public face: the play list element and its event codes,
// and read_song, which turns a Standard MIDI File into a play list. The
// parser's and the play list builder's inner steps are in midi/midi_internal.h.
// Threads: the reader's state belongs to the thread that plays the song.
#pragma once

#include <cstdint>

struct InputStream;

constexpr int MIDI_CHANNELS = 16;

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
  // Only while a font is in use (font modulators may name them; patches do not):
  PE_CONTROLLER = 17,      // a = controller (font_controller), b = value
  PE_CHANNEL_PRESSURE = 18,  // a = pressure
  PE_END = 99,             // closes every play list
};

// Controllers that a font modulator may name as its source and that no event
// of their own carries: these become PE_CONTROLLER events while a font is in use.
constexpr bool font_controller(int number) {
  return (number >= 1 && number <= 5) || number == 8 || number == 9 || (number >= 12 && number <= 31) ||
         (number >= 65 && number <= 97) || (number >= 102 && number <= 119);
}

// One element of the play list.
struct PlayEvent {
  int32_t time;     // output samples from the start of the song
  uint8_t channel;  // 0..15
  uint8_t type;     // PE_*
  uint8_t a;
  uint8_t b;
};
static_assert(sizeof(PlayEvent) == 8);

// Texts of the song read last, for the tags of a file output: the first
// track's name and the first copyright notice, "" where the song has none.
constexpr int SONG_TEXT_SIZE = 256;  // bytes with the zero; longer texts are cut
struct SongTexts {
  char title[SONG_TEXT_SIZE];
  char copyright[SONG_TEXT_SIZE];
};

// One synthesizer's reader state (midi_internal.h): made zeroed, and deleted
// with any tick list it still holds.
struct ReaderState;
struct Settings;
struct MessageTarget;
struct BankState;
ReaderState* new_reader_state();
void delete_reader_state(ReaderState* reader);
// Where the reader reports from now on (null: the installed sink).
void set_reader_messages(ReaderState* reader, const MessageTarget* messages);
// The texts of the song the reader read last.
const SongTexts& last_song_texts(const ReaderState* reader);

// A song to read: its stream, its name in messages, and the output rate its
// play list is timed in.
struct SongSource {
  InputStream* stream;
  const char* name;
  int32_t sample_rate;  // output samples per second
};
// Reads a whole song and returns its play list (the caller frees it), or null
// after reporting why. The two out-parameters are 0 after a failure. The
// settings choose the drum and quiet channels and the default program; the
// slots the song plays are marked wanted in banks (and in its fonts).
PlayEvent* read_song(ReaderState* reader, const Settings& settings, BankState* banks, const SongSource& song,
                     int* event_count, int32_t* total_samples);
// Returns the reader's song-to-song state (running status, parameter
// selection, tick rate) to its start values and frees any tick list left over.
void reset_midi_reader(ReaderState* reader);

// Name of a PE_ code, for traces and test output.
const char* event_name(int type);

// ---- Live MIDI: the byte-stream decoder ----
// Turns a stream of raw MIDI 1.0 bytes (a port, a pipe, a JACK or sequencer
// event's bytes) into play events, as MIDI 1.0 reads it: running status,
// real-time bytes (0xF8..0xFF) anywhere without disturbing a message, SysEx of
// any length, a message cut short by a new status byte dropped, data bytes
// without a status skipped. Channel messages map to play events as the file
// reader maps them; GM and GS reset SysEx become PE_SYSTEM_RESET.
// Threads: one decoder per stream; a plain record owned by whoever feeds it.
constexpr uint8_t PE_SYSTEM_RESET = 16;  // live only: GM System On or GS reset
constexpr int SYSEX_KEPT = 16;           // leading SysEx bytes kept to recognise a reset

struct MidiByteDecoder {
  uint8_t status;        // running status (0x80..0xEF), or 0 while none
  uint8_t data[2];       // data bytes of the message being read
  uint8_t have;          // data bytes read so far
  uint8_t in_sysex;      // 1 between 0xF0 and its end
  uint8_t common_left;   // data bytes of a system common message still to skip
  uint16_t sysex_length; // SysEx bytes seen after 0xF0, saturating
  uint8_t sysex[SYSEX_KEPT];
  uint8_t rpn_msb[MIDI_CHANNELS];  // registered parameter selected per channel
  uint8_t rpn_lsb[MIDI_CHANNELS];
  uint8_t rpn_registered[MIDI_CHANNELS];  // 1 when the selection is an RPN, not an NRPN
  bool font_controllers;  // PE_CONTROLLER and PE_CHANNEL_PRESSURE are made (a font is in use)
};

// A decoder at its start values (no running status, parameters unselected);
// with fonts_in_use it makes the controllers only font voices use.
void reset_byte_decoder(MidiByteDecoder* decoder, bool fonts_in_use);
// Feeds one byte; 1 when *event holds a new play event (time 0), else 0.
int decode_midi_byte(MidiByteDecoder* decoder, uint8_t byte, PlayEvent* event);

// ---- The song's timing and loop marks ----
// Besides its play list, reading a song keeps the tempo map of each event and
// where the song marks a loop, for playing at another tempo and looping.
// Tick-list nodes of controllers and markers that set loop points: they take
// no place in the play list (unless a font reads the controller).
constexpr uint8_t PE_LOOP_MARK = 40;  // tick list only: a = controller or LOOP_TEXT_*, b = value
constexpr uint8_t LOOP_TEXT_START = 128;  // a marker "loopStart"
constexpr uint8_t LOOP_TEXT_END = 129;    // a marker "loopEnd"

// The loop marks a song may hold, by convention; the first of each kind counts
// (an end: the first after its start).
enum LoopMarkKind {
  MARK_CC111 = 0,           // controller 111: loop start, the loop runs to the song's end
  MARK_CC110 = 1,           // controller 110: loop start (with 111 as its end)
  MARK_CC111_AFTER_110 = 2, // controller 111 after 110: loop end
  MARK_CC116 = 3,           // track loop start, value = count (0: forever)
  MARK_CC117 = 4,           // track loop end
  MARK_CC118 = 5,           // global loop start, value = count (0: forever)
  MARK_CC119 = 6,           // global loop end
  MARK_TEXT_START = 7,      // marker "loopStart"
  MARK_TEXT_END = 8,        // marker "loopEnd"
  LOOP_MARK_KINDS = 9,
};

struct LoopMark {
  bool found;
  uint8_t value;  // the controller's value
  int32_t event;  // index of the first play event at or after the mark's tick
  int32_t time;   // output samples at the mark's tick, as the play list counts them
  int64_t beat;   // the tempo map at the mark: see SongTiming::beats
};

// The tempo map of a song's play list. A beat value is the sum of ticks x
// tempo (microseconds per quarter) from the song's first note, so that an
// event plays beat x rate / (divisions x 1,000,000) samples after the start:
// exact integers at any tempo factor, with no error carried from event to event.
struct SongTiming {
  int64_t* beats;    // one per play event (PE_END included), non-decreasing; null: none
  int32_t events;    // entries of beats
  int32_t divisions; // ticks per quarter note
  LoopMark marks[LOOP_MARK_KINDS];
};
// The timing of the song read last (valid until the next song is read or the
// reader is deleted); beats null when no song was read.
const SongTiming& last_song_timing(const ReaderState* reader);
