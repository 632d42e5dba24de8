// Hand-built samples and voices for the resampler and mixer tests.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/settings.h"
#include "engine/engine_internal.h"
#include "support/test_support.h"

namespace hand_voice {

// A patch sample built in the test. Its data buffer holds exactly the samples
// and the guard zeros, so a read past them shows up under the sanitizer.
struct HandSample {
  std::unique_ptr<int16_t[]> data;
  PatchSample sample{};

  explicit HandSample(const std::vector<int16_t>& values, uint8_t modes = 0,
                      int32_t loop_from = 0, int32_t loop_to = 0)
      : data(new int16_t[values.size() + PCM_GUARD_SAMPLES]()) {
    std::copy(values.begin(), values.end(), data.get());
    sample.pcm = data.get();
    sample.data_end = int32_t(values.size()) << FRAC_BITS;
    sample.loop_from = loop_from;
    sample.loop_to = loop_to;
    sample.mode_bits = modes;
    // Recorded at the fixture's output rate and played at its root: step 4096.
    sample.recorded_rate = 22050;
    sample.key_root = 440000;
    sample.key_low = 0;
    sample.key_high = 12543854;
    sample.gain = 1.0f;
  }
  HandSample(const HandSample&) = delete;
  HandSample& operator=(const HandSample&) = delete;
};

// Samples 0, slope, 2 slope, ...: with slope 16 an interpolated output is the
// playing position in 1/16 sample (pos >> 8), so outputs show positions.
inline std::vector<int16_t> ramp(int count, int slope = 16) {
  std::vector<int16_t> values(count);
  for (int i = 0; i < count; i++) values[i] = int16_t(i * slope);
  return values;
}

inline int32_t at(double samples) { return int32_t(samples * FRAC_ONE); }  // 20.12 position

// A voice playing the sample from position 0 with the given step, no
// envelope, tremolo or vibrato, centred with level 4096.
inline VoiceState& start_voice(EngineState& engine, int voice, const PatchSample& sample, int32_t step,
                               uint8_t state = VS_HELD) {
  VoiceState& v = engine.voices[voice];
  std::memset(&v, 0, sizeof v);
  v.state = state;
  v.cur_sample = &sample;
  v.step = step;
  v.base_freq = v.play_freq = sample.key_root;
  v.pan_mode = PAN_CENTRE;
  v.pan_value = 64;
  v.level_left = v.level_right = 4096;
  v.gain_left = v.gain_right = 1.0f;
  v.trem_gain = 1.0f;
  return v;
}

// QuavelinTest with the voice pool and channels cleared and a control ratio of 4.
class HandVoiceTest : public QuavelinTest {
 public:
  void SetUp() override {
    QuavelinTest::SetUp();
    std::memset(engine.voices, 0, sizeof(VoiceState) * VOICE_COUNT);
    std::memset(engine.channels, 0, sizeof engine.channels);
    settings.control_ratio = 4;
  }

  // start_voice on the fixture's engine.
  VoiceState& start_voice(int voice, const PatchSample& sample, int32_t step, uint8_t state = VS_HELD) {
    return hand_voice::start_voice(engine, voice, sample, step, state);
  }

  static int show_notes(int voice) {
    int found = 0;
    for (const std::string& call : recording_log.calls)
      if (call == "show_note " + std::to_string(voice)) found++;
    return found;
  }

  // fetch_voice_samples as a vector of the samples handed on.
  std::vector<int16_t> fetch(int voice, int32_t count) {
    const int16_t* samples = fetch_voice_samples(engine, voice, &count);
    return std::vector<int16_t>(samples, samples + count);
  }
};

}  // namespace hand_voice
