// Synthetic instruments and the engine fixture.
#include "voice_kit.h"

#include <algorithm>

#include "base/settings.h"

namespace voice_kit {

PatchInstrument* InstrumentStore::add_instrument(const std::vector<SampleSpec>& specs) {
  std::vector<PatchSample>& list = samples_.emplace_back(specs.size());
  for (size_t i = 0; i < specs.size(); i++) {
    const SampleSpec& spec = specs[i];
    std::vector<int16_t>& data = pcm_.emplace_back(spec.data);
    data.resize(spec.data.size() + PCM_GUARD_SAMPLES, 0);
    PatchSample& sample = list[i];
    sample = PatchSample{};
    sample.loop_from = spec.loop_from << FRAC_BITS;
    sample.loop_to = spec.loop_to << FRAC_BITS;
    sample.data_end = int32_t(spec.data.size()) << FRAC_BITS;
    sample.recorded_rate = spec.recorded_rate;
    sample.key_low = spec.key_low;
    sample.key_high = spec.key_high;
    sample.key_root = spec.key_root;
    std::copy(spec.env_step, spec.env_step + ENVELOPE_STAGES, sample.env_step);
    std::copy(spec.env_level, spec.env_level + ENVELOPE_STAGES, sample.env_level);
    sample.gain = spec.gain;
    sample.pcm = data.data();
    sample.trem_sweep_step = spec.trem_sweep_step;
    sample.trem_phase_step = spec.trem_phase_step;
    sample.vib_sweep_step = spec.vib_sweep_step;
    sample.vib_ctl_ratio = spec.vib_ctl_ratio;
    sample.trem_depth = spec.trem_depth;
    sample.vib_depth = spec.vib_depth;
    sample.mode_bits = spec.mode_bits;
    sample.pan_pos = spec.pan_pos;
    sample.fixed_note = spec.fixed_note;
  }
  return &instruments_.emplace_back(PatchInstrument{int32_t(list.size()), list.data()});
}

SampleSpec plain_sample(int32_t output_rate, int16_t value, int32_t length) {
  SampleSpec spec;
  spec.data.assign(size_t(length), value);
  spec.recorded_rate = output_rate;
  spec.key_root = 440000;
  return spec;
}

void EngineTest::SetUp() {
  QuavelinTest::SetUp();
  memory_output.sample_rate = 22050;
  settings.control_ratio = 22;
  settings.amplification = 100;
  update_master_gain(engine);
}

void EngineTest::TearDown() {
  for (auto [table, slot] : placed_) table->entry[slot].loaded_instrument = nullptr;
  banks.default_patch_instrument = nullptr;
  QuavelinTest::TearDown();
}

PatchInstrument* EngineTest::place_in(BankTable* table, int slot,
                                      const std::vector<SampleSpec>& specs) {
  PatchInstrument* instrument = store.add_instrument(specs);
  table->entry[slot].loaded_instrument = instrument;
  placed_.push_back({table, slot});
  return instrument;
}

PatchInstrument* EngineTest::place_program(int program, const std::vector<SampleSpec>& specs) {
  return place_in(banks.tone_bank_list[0], program, specs);
}

PatchInstrument* EngineTest::place_drum(int note, const std::vector<SampleSpec>& specs) {
  return place_in(banks.drum_set_list[0], note, specs);
}

void EngineTest::note_on(int channel, int note, int velocity) {
  PlayEvent event{0, uint8_t(channel), PE_NOTE_ON, uint8_t(note), uint8_t(velocity)};
  handle_note_on(engine, &event);
}

void EngineTest::note_off(int channel, int note) {
  PlayEvent event{0, uint8_t(channel), PE_NOTE_OFF, uint8_t(note), 0};
  handle_note_off(engine, &event);
}

int EngineTest::count_calls(const std::string& call) const {
  return int(std::count(recording_log.calls.begin(), recording_log.calls.end(), call));
}

Song& Song::at(int32_t time, int channel, int type, int a, int b) {
  events.push_back(PlayEvent{time, uint8_t(channel), uint8_t(type), uint8_t(a), uint8_t(b)});
  return *this;
}

Song& Song::end(int32_t time) { return at(time, 0, PE_END); }

}  // namespace voice_kit
