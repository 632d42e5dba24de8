// Standard MIDI File parser: chunks, events and the tick list.
#include "driver/driver.h"
#include "midi/midi.h"

namespace {
TickEvent end_of_track_node;
}
TickEvent* const END_OF_TRACK = &end_of_track_node;

PlayEvent* read_song(InputStream*, int*, int32_t*) { return nullptr; }
int read_track_chunk(int) { return -1; }
TickEvent* read_midi_event() { return nullptr; }
uint32_t read_varlen() { return 0; }
int show_meta_text(int32_t, const char*) { return -1; }
void free_tick_list() {}
void reset_midi_reader() {}
const char* event_name(int) { return "?"; }
