// Helpers for the MIDI reader tests.
#include "midi_test_support.h"

#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/settings.h"
#include "instruments/instruments.h"
#include "output/output.h"

void PrintTo(const TraceNode& node, std::ostream* out) {
  *out << "{tick " << node.time << ", ch " << node.channel << ", " << event_name(node.type) << ", "
       << node.a << ", " << node.b << "}";
}

SongSource test_song_source(Synth* synth, InputStream* stream) {
  const OutputMode* output = synth_output_of(synth)->current_output;
  return {stream, synth_files_of(synth)->last_opened_name,
          output ? output->sample_rate : DEFAULT_SAMPLE_RATE};
}

PlayEvent* read_test_song(Synth* synth, InputStream* stream, int* event_count, int32_t* total_samples) {
  return read_song(synth_reader_of(synth), *synth_settings_of(synth), synth_banks_of(synth),
                   test_song_source(synth, stream), event_count, total_samples);
}

SongResult read_bytes(Synth* synth, const std::string& bytes) {
  FileState* files = synth_files_of(synth);
  std::snprintf(files->last_opened_name, sizeof files->last_opened_name, "song.mid");
  InputStream* stream = borrowed_memory_input(bytes.data(), bytes.size());  // any size, read in place
  SongResult result{};
  PlayEvent* list = read_test_song(synth, stream, &result.count, &result.samples);
  close_input(stream);
  result.read = list != nullptr;
  if (list) result.events.assign(list, list + result.count);
  std::free(list);
  return result;
}

std::vector<TraceNode> traced_nodes() {
  std::vector<TraceNode> nodes;
  for (const RecordedMessage& m : recording_log.messages) {
    TraceNode node{};
    char rest = 0;
    if (std::sscanf(m.text.c_str(), "%d: ch %d: event %d (%d,%d)%c", &node.time, &node.channel,
                    &node.type, &node.a, &node.b, &rest) == 5) {
      node.channel -= 1;
      nodes.push_back(node);
    }
  }
  return nodes;
}

std::vector<PlayEvent> events_of_type(const SongResult& song, int type) {
  std::vector<PlayEvent> chosen;
  for (const PlayEvent& event : song.events)
    if (event.type == type) chosen.push_back(event);
  return chosen;
}

namespace {
// Marks and the stand-in instruments of some tests are no instruments to free:
// take them out before reset_banks releases what the tables hold.
void clear_entries(BankTable** list) {
  for (int number = 0; number < BANK_COUNT; number++) {
    if (!list[number]) continue;
    for (BankEntry& entry : list[number]->entry) entry.loaded_instrument = nullptr;
  }
}
}  // namespace

void MidiTest::TearDown() {
  clear_entries(banks.tone_bank_list);
  clear_entries(banks.drum_set_list);
  QuavelinTest::TearDown();
}
