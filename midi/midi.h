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
  PE_SYSTEM_RESET = 16,    // a = ResetKind; from a song's file only while a font is in use
  // Only while a font is in use (font modulators may name them; patches do not):
  PE_CONTROLLER = 17,      // a = controller (font_controller), b = value
  PE_CHANNEL_PRESSURE = 18,  // a = pressure
  // Only while a font is in use, from GS, XG, GM2 and tuning messages
  // (midi/sysex.cpp) and the parameters they go with. "Global" events
  // (global_event) concern no one channel: their channel field is data.
  PE_DRUM_PART = 19,         // a = 1: the channel plays drums, 0: melodic
  PE_BANK_SELECT_LSB = 20,   // controller 32, a = value
  PE_MASTER_VOLUME = 21,     // global; 14-bit value: a = LSB, b = MSB
  PE_MASTER_BALANCE = 22,    // global; a = LSB, b = MSB, centre 8192
  PE_MASTER_FINE_TUNING = 23,    // global; a = LSB, b = MSB, centre 8192 = 0, +-100 cents
  PE_MASTER_COARSE_TUNING = 24,  // global; b = semitones + 64
  PE_EFFECT_SETTING = 25,    // global; a = EffectSetting, b = value
  PE_PARAMETER_MSB = 26,     // data entry MSB of registered parameter a (1..4; 0 is PE_BEND_RANGE)
  PE_PARAMETER_LSB = 27,     // data entry LSB of registered parameter a (0..4)
  PE_TUNING_KEY = 28,        // global; a = key, b = tuning program, channel 1: real time
  PE_TUNING_PITCH = 29,      // global; the key's pitch: a = semitone, b = fraction MSB, channel = LSB >> 3
  PE_OCTAVE_TUNING = 30,     // a = pitch class << 3 | v >> 7, b = v & 127; v = 5 x cents + 512
  PE_MONO_MODE = 31,         // a = 1: mono (controller 126), 0: poly (127)
  PE_GENERATOR_SELECT = 32,  // a font's NRPN (MSB 120): a = the generator its data entry offsets
  PE_GENERATOR_DATA = 33,    // its data entry: a = 0 MSB, 1 LSB; b = value (14 bits, 8192 = no offset)
  PE_TUNING_BANK = 34,       // global; a = the tuning bank the next PE_TUNING_KEY events' programs are in
  PE_FONT_MESSAGES_LAST = PE_TUNING_BANK,
  PE_END = 99,             // closes every play list
};

// Which reset a PE_SYSTEM_RESET is.
enum ResetKind : uint8_t { RESET_GM = 0, RESET_GS = 1, RESET_XG = 2, RESET_GM2 = 3 };
// What a PE_EFFECT_SETTING sets.
enum EffectSetting : uint8_t {
  EFFECT_REVERB_MACRO = 0,
  EFFECT_REVERB_LEVEL = 1,
  EFFECT_CHORUS_MACRO = 2,
  EFFECT_CHORUS_LEVEL = 3,
};
// Registered parameters the engine follows while a font is in use.
enum RegisteredParameter : uint8_t {
  RPN_BEND_RANGE = 0,
  RPN_FINE_TUNING = 1,
  RPN_COARSE_TUNING = 2,
  RPN_TUNING_PROGRAM = 3,
  RPN_TUNING_BANK = 4,
};

// Events whose channel field is no channel (a quiet channel does not drop them).
constexpr bool global_event(int type) {
  return type == PE_SYSTEM_RESET || (type >= PE_MASTER_VOLUME && type <= PE_EFFECT_SETTING) ||
         type == PE_TUNING_KEY || type == PE_TUNING_PITCH || type == PE_TUNING_BANK;
}


// Controllers that a font modulator may name as its source and that no event
// of their own carries: these become PE_CONTROLLER events while a font is in use.
constexpr bool font_controller(int number) {
  return (number >= 1 && number <= 5) || number == 8 || number == 9 || (number >= 12 && number <= 31) ||
         (number >= 65 && number <= 97) || (number >= 102 && number <= 119);
}

// The same with the portamento time's LSB (controller 37), which the engine's
// portamento reads: the controllers that become PE_CONTROLLER events.
constexpr int CTL_PORTAMENTO_TIME_LSB = 37;
constexpr bool font_event_controller(int number) {
  return font_controller(number) || number == CTL_PORTAMENTO_TIME_LSB;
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

// ---- System exclusive messages (midi/sysex.cpp) ----
// The most events one message makes: a tuning dump's 128 keys, two each.
constexpr int SYSEX_EVENTS_MAX = 2 * 128 + 1;  // a bulk dump: its bank, then two for each key
enum SysexVerdict : uint8_t {
  SYSEX_TAKEN = 0,        // decoded (it may make no event: a message with nothing to change)
  SYSEX_BAD_CHECKSUM = 1,
  SYSEX_BAD_LENGTH = 2,
  SYSEX_UNKNOWN = 3,      // an address, sub-ID or maker this decoder does not know
};
// Decodes one message: the bytes after 0xF0 (a closing 0xF7 may be included).
// Writes at most SYSEX_EVENTS_MAX events (time 0) to `events` and returns how
// many; *verdict says why a message made none. No allocation: the render
// thread may call it.
int decode_sysex(const uint8_t* bytes, int length, PlayEvent* events, SysexVerdict* verdict);

// How controllers 0 and 32 choose a bank: by the reset the song sent (auto),
// or as one kind of module does whatever the song sent.
enum BankSelectMode : uint8_t { BANK_SELECT_AUTO = 0, BANK_SELECT_GS = 1, BANK_SELECT_XG = 2, BANK_SELECT_GM2 = 3 };
// The bank a program change selects after bank select MSB and LSB in the
// mode (not auto: resolved by the caller), and whether it makes the channel
// a drum channel (1), a melodic one (0) or leaves it as it is (-1).
struct BankChoice {
  int bank;
  int drums;
};
BankChoice chosen_bank(BankSelectMode mode, int msb, int lsb);
// The mode auto follows after a reset of the kind.
BankSelectMode bank_mode_after_reset(int reset_kind);
// The mode of a name (auto, gs, xg, gm2), or -1.
int bank_select_mode_named(const char* name);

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

// ---- Scala tuning files (midi/scala_tuning.cpp) ----
// A scale (.scl) and an optional keyboard mapping (.kbm, null: key 60 is
// middle C and each key one degree) made into each key's offset from equal
// temperament in cents. 0, or -1 after a message naming the file and line.
// Start-up only (it reads files and allocates).
int read_scala_tuning(const char* scale_path, const char* map_path, float cents[128], const MessageTarget* messages);
// The same from the files' texts, named in messages as given.
int scala_key_table(const char* scale_text, const char* scale_name, const char* map_text, const char* map_name,
                    float cents[128], const MessageTarget* messages);

// ---- Live MIDI: the byte-stream decoder ----
// Turns a stream of raw MIDI 1.0 bytes (a port, a pipe, a JACK or sequencer
// event's bytes) into play events, as MIDI 1.0 reads it: running status,
// real-time bytes (0xF8..0xFF) anywhere without disturbing a message, SysEx of
// any length, a message cut short by a new status byte dropped, data bytes
// without a status skipped. Channel messages map to play events as the file
// reader maps them; GM and GS reset SysEx become PE_SYSTEM_RESET.
// Threads: one decoder per stream; a plain record owned by whoever feeds it.
constexpr int SYSEX_KEPT = 512;          // SysEx bytes kept: the longest message decoded (a tuning dump) fits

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
  uint16_t nrpn_base[MIDI_CHANNELS];      // a font's NRPN generator number being built
  bool font_controllers;  // PE_CONTROLLER and PE_CHANNEL_PRESSURE are made (a font is in use)
  // Events of the last system exclusive message not handed on yet, and the
  // messages ignored as malformed or unknown (counted, never reported here).
  PlayEvent pending[SYSEX_EVENTS_MAX];
  uint16_t pending_count;
  uint16_t pending_next;
  uint32_t sysex_ignored;
};

// A decoder at its start values (no running status, parameters unselected);
// with fonts_in_use it makes the controllers only font voices use.
void reset_byte_decoder(MidiByteDecoder* decoder, bool fonts_in_use);
// Feeds one byte; 1 when *event holds a new play event (time 0), else 0. A
// system exclusive message may make several: take the rest with next_decoded_event.
int decode_midi_byte(MidiByteDecoder* decoder, uint8_t byte, PlayEvent* event);
// The next event a system exclusive message made; 0 when none is left.
int next_decoded_event(MidiByteDecoder* decoder, PlayEvent* event);
// An event of a decoder made for fonts as one made without a font would be
// (1), or 0 where that one would have made none.
int event_without_font(PlayEvent* event);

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
// A tempo change as the tempo map counts it: from `tick` on, each tick adds
// `tempo` to the beat, which stood at `beat` there (from the file's tick 0).
struct TempoMark {
  int32_t tick;
  int32_t tempo;  // microseconds per quarter note
  int64_t beat;
};
// A track loop (controller 116, its value the count, then 117 on the same track).
struct TrackLoop {
  uint16_t track;
  uint8_t count;       // 116's value: plays in all, 0 forever
  int32_t start_tick;  // of the 116
  int32_t end_tick;    // of the 117, after the start
};
constexpr int MAX_TRACK_LOOPS = 64;  // the first ones count

struct SongTiming {
  int64_t* beats;    // one per play event (PE_END included), non-decreasing; null: none
  int32_t events;    // entries of beats
  int32_t divisions; // ticks per quarter note
  LoopMark marks[LOOP_MARK_KINDS];
  // For loops of single tracks (and stems and labels by track): each play
  // event's tick and track, the tempo map and the track loops (null and 0
  // where the song has no track loop).
  int32_t* ticks;
  uint16_t* tracks;
  TempoMark* tempos;
  int32_t tempo_count;
  int64_t beat_origin;  // the beat at the song's first note: beats count from there
  TrackLoop track_loops[MAX_TRACK_LOOPS];
  int32_t track_loop_count;
};
// The timing of the song read last (valid until the next song is read or the
// reader is deleted); beats null when no song was read.
const SongTiming& last_song_timing(const ReaderState* reader);
