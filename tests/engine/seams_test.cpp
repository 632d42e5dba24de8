// Where the note handling meets the rendering: a launched voice's first control
// update, a volume change reaching a cut voice, mono output through the note
// path, and a voice whose data and envelope end in the same stretch.
#include <algorithm>
#include <cmath>

#include "engine/engine_internal.h"
#include "voice_kit.h"

namespace {

using voice_kit::SampleSpec;
using voice_kit::plain_sample;

class SeamsTest : public voice_kit::EngineTest {
 protected:
  // Renders frames into a cleared mixing buffer, as one call of the event loop would.
  static void render(int32_t frames) {
    std::fill(std::begin(mix_buffer), std::end(mix_buffer), 0);
    buffer_cursor = mix_buffer;
    render_block(frames);
  }
  static constexpr int32_t env(int offset) { return offset << 22; }
};

// The level that a gain, tremolo factor and envelope level give, step by step in float32.
int32_t expected_level(float gain, float tremolo, int32_t env_now) {
  const float level = gain * tremolo * level_curve[env_now >> 23] * 4096.0f;
  return level >= 8191.0f ? 8191 : int32_t(level);
}

float expected_tremolo(int32_t phase, int32_t depth) {
  return float(1.0 - (std::sin((phase >> 5) * 0.0061359232421875) + 1.0) * depth * 0x1p-17);
}

TEST_F(SeamsTest, LaunchedVoiceTakesItsFirstControlUpdateBeforeItsFirstSample) {
  SampleSpec spec = plain_sample(rate(), 1000);
  spec.mode_bits = PSM_ENVELOPE | PSM_LOOP;
  spec.loop_to = 3999;
  const int32_t levels[6] = {env(200), env(150), env(150), env(100), env(50), 0};
  const int32_t steps[6] = {env(30), env(10), 1, env(10), env(10), env(10)};
  std::copy(levels, levels + 6, spec.env_level);
  std::copy(steps, steps + 6, spec.env_step);
  spec.trem_phase_step = 500;
  spec.trem_depth = 100;
  place_program(0, {spec});
  // A voice record left over from an earlier note: its tremolo factor and
  // countdown must not reach the new note.
  voices[0].trem_gain = 0.3f;
  voices[0].tick_countdown = 17;

  note_on(0, 69, 100);
  const float gain = float(100 * 90 * 127) * 0x1p-21f;  // centred, gain 1, 100 %
  ASSERT_EQ(voices[0].gain_left, gain);
  EXPECT_EQ(voices[0].level_left, expected_level(gain, 1.0f, 0));

  // Control periods of 22 frames: the envelope rises by 30 and the tremolo
  // phase by 500 at frames 0, 22, 44, 66 and 88, each before the frame is mixed.
  render(100);
  int32_t env_now = 0, phase = 0;
  for (int k = 0; k < 100; k++) {
    if (k % 22 == 0) {
      env_now += env(30);
      phase += 500;
    }
    const int32_t level = expected_level(gain, expected_tremolo(phase, 100 * 128), env_now);
    ASSERT_EQ(mix_buffer[2 * k], 1000 * level) << "frame " << k;
    ASSERT_EQ(mix_buffer[2 * k + 1], 1000 * level) << "frame " << k;
  }
  EXPECT_EQ(voices[0].env_now, env(150));
  EXPECT_EQ(voices[0].tick_countdown, 10);
}

TEST_F(SeamsTest, VolumeChangeReachesACutVoiceBeforeItsFade) {
  place_program(0, {plain_sample(rate(), 1000)});
  note_on(0, 69, 100);
  silence_channel(0);
  ASSERT_EQ(voices[0].state, VS_DYING);
  recording_log.commands = {{CMD_VOLUME, -50}};
  EXPECT_EQ(service_commands(), CMD_NONE);
  // 100 x 90 x 127 at 50 %, centred: 0.2725 of full gain, level 1116; the fade
  // falls by 1116 / 20 = 55 per frame.
  ASSERT_EQ(voices[0].level_left, 1116);
  render(30);
  for (int k = 0; k < 30; k++) {
    const int32_t level = k < 20 ? 1116 - 55 * (k + 1) : 0;
    EXPECT_EQ(mix_buffer[2 * k], 1000 * level) << "frame " << k;
    EXPECT_EQ(mix_buffer[2 * k + 1], 1000 * level) << "frame " << k;
  }
  EXPECT_EQ(voices[0].state, VS_IDLE);
}

TEST_F(SeamsTest, MonoOutputMixesEveryNoteCentredIntoOneValuePerFrame) {
  memory_output.format |= FMT_MONO;
  place_program(0, {plain_sample(rate(), 1000)});
  channels[0].pan_ctl = 0;  // hard left in stereo
  note_on(0, 69, 100);
  ASSERT_EQ(voices[0].pan_mode, PAN_CENTRE);
  render(10);
  // Half the one-sided level: 100 x 90 x 127 x 2^-21 x 4096 = 2232.4.
  for (int k = 0; k < 10; k++) EXPECT_EQ(mix_buffer[k], 1000 * 2232) << "frame " << k;
  for (int k = 10; k < 20; k++) EXPECT_EQ(mix_buffer[k], 0) << "value " << k;
  EXPECT_EQ(buffer_cursor, mix_buffer);  // render_block itself leaves the cursor alone
}

TEST_F(SeamsTest, VoiceWhoseDataAndEnvelopeEndInOneStretchIsShownOnce) {
  // 30 samples without a loop; released before it sounds, its release stage
  // rises from 0 to 40 in two control periods, the other two have nothing to do.
  SampleSpec spec = plain_sample(rate(), 1000, 30);
  spec.mode_bits = PSM_ENVELOPE;
  const int32_t levels[6] = {env(100), env(100), env(100), env(40), env(40), env(40)};
  const int32_t steps[6] = {env(100), 1, 1, env(20), 1, 1};
  std::copy(levels, levels + 6, spec.env_level);
  std::copy(steps, steps + 6, spec.env_step);
  place_program(0, {spec});
  note_on(0, 69, 100);
  note_off(0, 69);
  recording_log.calls.clear();

  // The data runs out first (30 frames handed on, the voice is freed and shown);
  // the envelope then ends at the tick of frame 22, which adds nothing further
  // and shows nothing again: the voice is already idle.
  render(100);
  const float gain = float(100 * 90 * 127) * 0x1p-21f;
  for (int k = 0; k < 100; k++) {
    const int32_t level = k < 22 ? expected_level(gain, 1.0f, env(20)) : 0;
    EXPECT_EQ(mix_buffer[2 * k], 1000 * level) << "frame " << k;
  }
  EXPECT_EQ(voices[0].state, VS_IDLE);
  EXPECT_EQ(voices[0].env_stage, 6);
  EXPECT_EQ(recording_log.calls, (std::vector<std::string>{"show_note 0"}));
}

}  // namespace
