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
