// Synthetic instruments built in code, and a fixture that plays them through
// the engine with the memory output and the recording interface.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "engine/engine_internal.h"
#include "instruments/instruments.h"
#include "support/test_support.h"

namespace voice_kit {

// One sample, described with plain numbers; built into a PatchSample by add_instrument.
struct SampleSpec {
  std::vector<int16_t> data = std::vector<int16_t>(4000, 1000);
  int32_t recorded_rate = 22050;  // Hz
  int32_t key_root = 440000;      // milli-Hz
  int32_t key_low = 0;            // milli-Hz
  int32_t key_high = 20000000;
  float gain = 1.0f;
  uint8_t mode_bits = 0;
  uint8_t pan_pos = 64;
  int8_t fixed_note = 0;
  int32_t loop_from = 0;  // in samples
  int32_t loop_to = 0;
  int32_t env_step[ENVELOPE_STAGES] = {};
  int32_t env_level[ENVELOPE_STAGES] = {};
  int32_t trem_sweep_step = 0, trem_phase_step = 0, vib_sweep_step = 0, vib_ctl_ratio = 0;
  uint8_t trem_depth = 0, vib_depth = 0;
};

// Owns the instruments a test builds; every address stays valid for its life.
class InstrumentStore {
 public:
  PatchInstrument* add_instrument(const std::vector<SampleSpec>& specs);

 private:
  std::deque<std::vector<int16_t>> pcm_;
  std::deque<std::vector<PatchSample>> samples_;
  std::deque<PatchInstrument> instruments_;
};

// A sample that sounds its data unchanged at the output rate for note 69.
SampleSpec plain_sample(int32_t output_rate, int16_t value = 1000, int32_t length = 4000);

// Engine fixture: 22050 Hz stereo memory output, control ratio 22, and helpers
// that place instruments into bank 0 and drum set 0 and restore the slots after.
class EngineTest : public QuavelinTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  PatchInstrument* place_program(int program, const std::vector<SampleSpec>& specs);
  PatchInstrument* place_drum(int note, const std::vector<SampleSpec>& specs);
  PatchInstrument* place_in(BankTable* table, int slot, const std::vector<SampleSpec>& specs);

  // Dispatches the event as the loop would, for the four note operations.
  void note_on(int channel, int note, int velocity);
  void note_off(int channel, int note);
  int count_calls(const std::string& call) const;
  int32_t rate() const { return memory_output.sample_rate; }

  InstrumentStore store;

 private:
  std::vector<std::pair<BankTable*, int>> placed_;
};

// A play list built by the test.
struct Song {
  std::vector<PlayEvent> events;
  Song& at(int32_t time, int channel, int type, int a = 0, int b = 0);
  Song& end(int32_t time);
};

}  // namespace voice_kit
