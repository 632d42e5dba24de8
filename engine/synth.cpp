// Synthesizers: the program's own records, the thread bindings, and handles
// that own a full set of records.
#include "engine/synth.h"

#include <new>

#include "engine/engine_internal.h"
#include "instruments/instruments.h"
#include "midi/midi.h"

namespace {
constinit EngineState program_engine;
}  // namespace

thread_local EngineState* synth_engine = &program_engine;

namespace {
void link_records(EngineState* engine, Settings* settings, FileState* files, ReaderState* reader,
                  BankState* banks) {
  engine->settings = settings;
  engine->files = files;
  engine->reader = reader;
  engine->banks = banks;
}
// The program's engine reaches the program's other records (what the
// thread's pointers start at).
[[maybe_unused]] const bool program_engine_linked =
    (link_records(&program_engine, synth_settings, synth_files, synth_reader, synth_banks), true);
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

SynthBinding binding_of(Synth* synth) {
  return {&synth->settings, &synth->files, synth->messages, synth->reader,
          synth->banks,     synth->output, synth->engine};
}

SynthBinding current_binding() {
  return {synth_settings, synth_files, synth_messages, synth_reader, synth_banks, synth_output, synth_engine};
}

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
  link_records(synth->engine, &synth->settings, &synth->files, synth->reader, synth->banks);
  SynthScope bound(synth);
  reset_engine(*synth_engine);
  return synth;
}

void delete_synth(Synth* synth) {
  if (!synth) return;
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

void copy_synth_setup(Synth* to) {
  const Settings* settings = synth_settings;
  const FileState* files = synth_files;
  const BankState* banks = synth_banks;
  to->settings = *settings;
  copy_search_path(&to->files, files);
  copy_bank_definitions(to->banks, banks);
}

void derive_control_ratio() {
  if (synth_settings->control_ratio != 0) return;
  const int ratio = synth_output->current_output->sample_rate / 1000;
  synth_settings->control_ratio = ratio < 1 ? 1 : ratio > MAX_CONTROL_RATIO ? MAX_CONTROL_RATIO : ratio;
}

void prepare_synth() {
  derive_control_ratio();
  if (synth_settings->default_patch_file[0] != '\0')
    install_default_patch(synth_banks, instrument_loading(), synth_settings->default_patch_file);
}

InstrumentLoading instrument_loading() { return loading_of(*synth_engine); }

BankState* engine_banks(const EngineState& engine) { return engine.banks; }
const Settings& engine_settings(const EngineState& engine) { return *engine.settings; }
const MessageTarget* engine_messages(const EngineState& engine) { return engine.messages; }

void set_render_notices(EngineState& engine, const MessageTarget* target) { engine.render_notices = target; }

InstrumentLoading loading_of(const EngineState& engine) {
  return {engine.files, engine.settings, synth_output->current_output->sample_rate};
}

void set_synth_messages(Synth* synth, const MessageTarget* target) {
  synth->messages = target;
  synth->files.messages = target;
  set_reader_messages(synth->reader, target);
  synth->banks->messages = target;
  synth->engine->messages = target;
}

SynthBinding bind_synth(Synth* synth) {
  SynthBinding saved = current_binding();
  restore_binding(binding_of(synth));
  return saved;
}

void restore_binding(const SynthBinding& binding) {
  synth_settings = binding.settings;
  synth_files = binding.files;
  synth_messages = binding.messages;
  synth_reader = binding.reader;
  synth_banks = binding.banks;
  synth_output = binding.output;
  synth_engine = binding.engine;
}
