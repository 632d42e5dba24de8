// MIDI file reader, inside view: the tick list, the parser's steps and the
// tick rate, shared by the parser, the tick list and the play list. For the
// reader's own files, its tests and benchmarks; other folders include
// midi/midi.h.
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
  uint16_t track;  // of the file, from 0 (a track loop repeats its own track's events)
};

// The tick list's nodes come from blocks of this many (one allocation each, far
// under ALLOC_LIMIT): a node costs its own bytes rather than a heap chunk, and
// the list is freed block by block.
constexpr int NODE_BLOCK_NODES = 4096;
struct NodeBlock {
  NodeBlock* next;  // the block filled before this one
  int used;         // nodes handed out from this block
  TickEvent nodes[NODE_BLOCK_NODES];
};

// The most nodes a song's tick list may have, the first (PE_NONE) included: a
// play list of 2^23 events (8 bytes an event, and PE_END) and its timing (14
// more), with the nodes under 400 MB at the most. A million-note song has two
// million. Every node comes from bytes read (a channel message's from two at
// least, a delta and a byte; a tuning dump's from 1.6), so what a file makes is
// bounded by its size; the cap bounds what a stream without a size (a
// decompressor's, standard input) can make.
constexpr int MAX_TICK_NODES = (1 << 23) - 1;

constexpr int32_t DEFAULT_TEMPO = 500000;  // microseconds per quarter note until a tempo event
// Longest meta text shown; the rest of a longer text is read past.
constexpr uint32_t MAX_META_TEXT = 65535;

constexpr int RUN_SLOTS = 32;  // pending runs: enough for 2^32 tracks
enum ParameterKind { REGISTERED = 0, NON_REGISTERED = 1 };

// What one synthesizer's reader keeps: the song being read, and what carries
// over from song to song (running status, parameter selection, tick rate).
struct ReaderState {
  // ---- Per song, set by begin_song ----
  InputStream* input;    // the song being read
  const char* file_name;  // its name in messages
  int32_t sample_rate;    // output samples per second the play list is timed in
  int node_count;        // nodes in the tick list, the first (PE_NONE) included
  int32_t track_time;    // ticks from the song's start, of the track being read
  int track_number;      // of the track being read, from 0; -1 before the first
  TickEvent* list_head;  // first node of the merged list, or null
  TickEvent* list_tail;  // last node of the merged list, or null
  NodeBlock* node_blocks;  // where the song's nodes come from, the newest first; null: none yet
  // Tracks read with append off wait here as runs until the list is looked at.
  // While every track's times never decrease, merging two runs with the later
  // run's nodes first at equal times orders the nodes exactly as inserting each
  // one after its track's previous node, ahead of the first node at its time or
  // later. As in a binary counter, slot i holds the merge of 2^i tracks and a
  // higher slot holds earlier tracks, so merging k tracks relinks each node
  // about log2(k) times, however long or short the tracks are; walking the list
  // from the start for every track would cost tracks x nodes.
  TickEvent* pending_runs[RUN_SLOTS];
  // Set once a track has gone back in time: merging out of order is no longer
  // the same as inserting in order, so from then on each track is merged
  // straight into the list (which is insertion node by node).
  bool list_unordered;
  SongTexts song_texts;
  // A font is in use: controllers a font modulator may name and channel
  // pressure make nodes too (otherwise they are passed over as ever).
  bool font_controllers;
  int32_t sysex_ignored;  // messages of the song ignored as malformed or unknown (font songs)

  const MessageTarget* messages;  // where the reader reports; null: the installed sink

  // ---- From song to song (see reset_midi_reader) ----
  int running_class;                   // StatusClass of the last status byte
  int running_channel;                 // 0..15
  uint8_t parameter_p[MIDI_CHANNELS];  // controllers 99 and 100
  uint8_t parameter_q[MIDI_CHANNELS];  // controllers 98 and 101
  ParameterKind parameter_kind;
  bool parameter_chosen[MIDI_CHANNELS];  // controllers 98..101 came on the channel (a font's LSBs need one)
  uint16_t nrpn_base[MIDI_CHANNELS];     // a font's NRPN generator number being built
  // The tick rate: output samples per tick in 16.16 fixed point, as an integer
  // part and a fraction (1/65536 sample, the "correction").
  int32_t samples_per_tick;
  int32_t tick_fraction;

  // ---- The song read last: its tempo map and loop marks (play_list.cpp) ----
  SongTiming timing;
};

// Read_song's first step: reads the song's stream from now on, track time 0,
// and a tick list without nodes (any left over is freed); with fonts_in_use the
// controllers font modulators may name make nodes.
void begin_song(ReaderState* reader, const SongSource& song, bool fonts_in_use);
// 0 at end of track, -1 when the chunk header cannot be read, -2 on a bad chunk or event.
// With append set the track follows the last node of the list (format 2);
// otherwise it starts at tick 0 and merges with the tracks read before.
int read_track_chunk(ReaderState* reader, int append);
// The next event that becomes a node, END_OF_TRACK, or null on failure.
TickEvent* read_midi_event(ReaderState* reader);
extern TickEvent* const END_OF_TRACK;
uint32_t read_varlen(ReaderState* reader);
// Shows a meta text of length bytes after label; when keep is given, the text
// as shown is also copied into it (SONG_TEXT_SIZE bytes). 0, or -1 on a short read.
int show_meta_text(ReaderState* reader, uint32_t length, const char* label, char* keep = nullptr);

// ---- The tick list (tick_list.cpp) ----
// A track's nodes first..last join the list: after its last node with append
// set, else merged with the tracks read before.
void add_track_run(ReaderState* reader, TickEvent* first, TickEvent* last, int append);
// Merges the tracks still waiting as runs into the list.
void merge_pending_runs(ReaderState* reader);
// A new node of the song's tick list (freed with the list), not yet linked.
TickEvent* allocate_tick_node(ReaderState* reader);
void free_tick_list(ReaderState* reader);
// The tick list with every track read so far merged in: its first node, and
// the number of nodes (the first included).
TickEvent* tick_list_head(ReaderState* reader);
int tick_list_count(ReaderState* reader);

// The tick rate: output samples per tick in 16.16 fixed point, as an integer
// part and a fraction (1/65536 sample, the "correction").
// Sets the tick rate for a tempo (microseconds per quarter) and reports it.
void set_tick_rate(ReaderState* reader, int32_t tempo, int divisions);
// Builds the play list from the tick list, frees the tick list. The settings
// choose drum and quiet channels and the default program; the slots played
// are marked wanted in banks.
PlayEvent* build_play_list(ReaderState* reader, const Settings& settings, BankState* banks, int divisions,
                           int* event_count, int32_t* total_samples);
// Frees the timing of the song read last (between songs, and with the reader).
void free_song_timing(ReaderState* reader);
// Loop controllers: the ones a LoopMarkKind names.
constexpr bool loop_controller(int number) {
  return number == 110 || number == 111 || (number >= 116 && number <= 119);
}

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
  CTL_DATA_ENTRY_LSB = 38,
  CTL_SUSTAIN = 64,
  CTL_NRPN_LSB = 98,
  CTL_NRPN_MSB = 99,
  CTL_RPN_LSB = 100,
  CTL_RPN_MSB = 101,
  CTL_SOUND_OFF = 120,
  CTL_CONTROLLER_RESET = 121,
  CTL_NOTES_OFF = 123,
  CTL_MONO_ON = 126,
  CTL_POLY_ON = 127,
};

// While a font is in use: the event a data entry (controller 6 or 38) makes
// for the registered parameter selected (type PE_NONE: none; RPN 0's MSB
// stays PE_BEND_RANGE, which both readers make as they always did).
PlayEvent font_data_entry(int rpn_msb, int rpn_lsb, int controller, int value);

// A font's NRPNs (SoundFont 2.01: NRPN MSB 120): an NRPN LSB of 100, 101 or
// 102 adds 100, 1000 or 10000 to the generator number it builds in *base;
// one under 100 completes it. The generator chosen, or -1 while none is.
constexpr int FONT_NRPN_MSB = 120;
int font_nrpn_generator(int nrpn_lsb, uint16_t* base);
