// Helpers for the MIDI reader tests: reading bytes as a song, the tick list as
// the trace messages show it, and a fixture that cleans the bank tables.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "midi/midi_internal.h"
#include "support/smf_builder.h"
#include "support/test_support.h"

// Reads a song as the synthesizer plays it: its settings and banks, at its
// current output's rate, named as the last file it opened.
PlayEvent* read_test_song(Synth* synth, InputStream* stream, int* event_count, int32_t* total_samples);
// The song source read_test_song reads the stream as.
SongSource test_song_source(Synth* synth, InputStream* stream);

// One node of the tick list as the "%6d: ch %2d: event %d (%d,%d)" trace shows it.
struct TraceNode {
  int time;     // ticks
  int channel;  // as stored: 0..15, or the tempo's low byte
  int type;
  int a;
  int b;
  bool operator==(const TraceNode&) const = default;
};
void PrintTo(const TraceNode& node, std::ostream* out);

struct SongResult {
  bool read;  // read_song gave a play list
  std::vector<PlayEvent> events;
  int count = 0;
  int32_t samples = 0;
};

// Runs the synthesizer's read_song over the bytes, with "song.mid" as the file name.
SongResult read_bytes(Synth* synth, const std::string& bytes);
// The tick list nodes that the last construction traced, in order.
std::vector<TraceNode> traced_nodes();
// The play list events of one type.
std::vector<PlayEvent> events_of_type(const SongResult& song, int type);

// Fixture: also empties the bank entries that a test marked or filled.
class MidiTest : public QuavelinTest {
 protected:
  void TearDown() override;
};
