// Synthesizers: objects that own a full set of records.
#include "engine/synth.h"

#include <new>

#include "engine/engine_internal.h"
#include "instruments/instruments.h"
#include "midi/midi.h"

namespace {
void link_records(EngineState* engine, Settings* settings, FileState* files, ReaderState* reader,
                  BankState* banks, OutputState* output) {
  engine->settings = settings;
  engine->files = files;
  engine->reader = reader;
  engine->banks = banks;
  engine->output = output;
}
}  // namespace

struct Synth {
  Settings settings;
  FileState files;
  const MessageTarget* messages;
  ReaderState* reader;
  BankState* banks;
  OutputMode mode;
  OutputState* output;
  EngineState* engine;
};

namespace {

void free_records(Synth* synth) {
  delete_reader_state(synth->reader);
  delete_bank_state(synth->banks);
  delete_output_state(synth->output);
  delete synth->engine;
  delete synth;
}

}  // namespace

Synth* new_synth(const OutputMode* output) {
  auto* synth = new (std::nothrow) Synth{};
  if (!synth) return nullptr;
  synth->files = start_file_state();
  synth->mode = *output;
  synth->output = new_output_state(&synth->mode);
  synth->reader = new_reader_state();
  synth->banks = new_bank_state();
  synth->engine = new (std::nothrow) EngineState();
  if (!synth->output || !synth->reader || !synth->banks || !synth->engine) {
    free_records(synth);
    return nullptr;
  }
  link_records(synth->engine, &synth->settings, &synth->files, synth->reader, synth->banks, synth->output);
  reset_engine(*synth->engine);
  if (!synth->engine->voices) {  // the voice pool could not be allocated
    free_records(synth);
    return nullptr;
  }
  return synth;
}

void delete_synth(Synth* synth) {
  if (!synth) return;
  if (synth->engine) {
    set_engine_labels(*synth->engine, false);
    set_engine_stems(*synth->engine, false, nullptr);
  }
  reset_search_path(&synth->files);
  free_records(synth);
}

OutputMode* synth_output_mode(Synth* synth) { return &synth->mode; }
Settings* synth_settings_of(Synth* synth) { return &synth->settings; }
FileState* synth_files_of(Synth* synth) { return &synth->files; }
BankState* synth_banks_of(Synth* synth) { return synth->banks; }
ReaderState* synth_reader_of(Synth* synth) { return synth->reader; }
OutputState* synth_output_of(Synth* synth) { return synth->output; }
EngineState* synth_engine_of(Synth* synth) { return synth->engine; }

void copy_synth_setup(Synth* to, Synth* from) {
  to->settings = from->settings;
  copy_search_path(&to->files, &from->files);
  copy_bank_definitions(to->banks, from->banks);
  copy_song_control(*synth_engine_of(to), *synth_engine_of(from));
}

void derive_control_ratio(EngineState& engine) {
  if (engine.settings->control_ratio != 0) return;
  const int ratio = output_rate(engine) / 1000;
  engine.settings->control_ratio = ratio < 1 ? 1 : ratio > MAX_CONTROL_RATIO ? MAX_CONTROL_RATIO : ratio;
}

void prepare_synth(EngineState& engine) {
  derive_control_ratio(engine);
  size_font_pool(engine);  // as the options asked; the pool it had when memory ran out
  if (engine.settings->default_patch_file[0] != '\0')
    install_default_patch(engine.banks, loading_of(engine), engine.settings->default_patch_file);
}

BankState* engine_banks(const EngineState& engine) { return engine.banks; }
const Settings& engine_settings(const EngineState& engine) { return *engine.settings; }
const MessageTarget* engine_messages(const EngineState& engine) { return engine.messages; }
OutputState& engine_output(const EngineState& engine) { return *engine.output; }

void set_render_notices(EngineState& engine, const MessageTarget* target) { engine.render_notices = target; }

InstrumentLoading loading_of(const EngineState& engine) {
  return {engine.files, engine.settings, output_rate(engine)};
}

void set_synth_messages(Synth* synth, const MessageTarget* target) {
  synth->messages = target;
  synth->files.messages = target;
  set_reader_messages(synth->reader, target);
  synth->banks->messages = target;
  synth->engine->messages = target;
  synth->output->current_output->messages = target;
}

void select_synth_output(Synth* synth, OutputMode* mode) {
  mode->messages = synth->messages;
  synth->output->current_output = mode;
}
