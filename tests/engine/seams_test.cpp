// Where the note handling meets the rendering: a launched voice's first control
// update, a volume change reaching a cut voice, mono output through the note
// path, a voice whose data and envelope end in the same stretch, and a whole
// song against a plain model of the mixer.
#include <algorithm>
#include <cmath>

#include "engine/engine_internal.h"
#include "voice_kit.h"

namespace {

using voice_kit::SampleSpec;
using voice_kit::Song;
using voice_kit::plain_sample;

class SeamsTest : public voice_kit::EngineTest {
 protected:
  // Renders frames into a cleared mixing buffer, as one call of the event loop would.
  void render(int32_t frames) {
    std::fill(std::begin(engine.mix_buffer), std::end(engine.mix_buffer), 0);
    engine.buffer_cursor = engine.mix_buffer;
    render_block(engine, frames);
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
  engine.voices[0].trem_gain = 0.3f;
  engine.voices[0].tick_countdown = 17;

  note_on(0, 69, 100);
  const float gain = float(100 * 90 * 127) * 0x1p-21f;  // centred, gain 1, 100 %
  ASSERT_EQ(engine.voices[0].gain_left, gain);
  EXPECT_EQ(engine.voices[0].level_left, expected_level(gain, 1.0f, 0));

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
    ASSERT_EQ(engine.mix_buffer[2 * k], 1000 * level) << "frame " << k;
    ASSERT_EQ(engine.mix_buffer[2 * k + 1], 1000 * level) << "frame " << k;
  }
  EXPECT_EQ(engine.voices[0].env_now, env(150));
  EXPECT_EQ(engine.voices[0].tick_countdown, 10);
}

TEST_F(SeamsTest, VolumeChangeReachesACutVoiceBeforeItsFade) {
  place_program(0, {plain_sample(rate(), 1000)});
  note_on(0, 69, 100);
  silence_channel(engine, 0);
  ASSERT_EQ(engine.voices[0].state, VS_DYING);
  recording_log.commands = {{CMD_VOLUME, -50}};
  EXPECT_EQ(service_commands(engine), CMD_NONE);
  // 100 x 90 x 127 at 50 %, centred: 0.2725 of full gain, level 1116; the fade
  // falls by 1116 / 20 = 55 per frame.
  ASSERT_EQ(engine.voices[0].level_left, 1116);
  render(30);
  for (int k = 0; k < 30; k++) {
    const int32_t level = k < 20 ? 1116 - 55 * (k + 1) : 0;
    EXPECT_EQ(engine.mix_buffer[2 * k], 1000 * level) << "frame " << k;
    EXPECT_EQ(engine.mix_buffer[2 * k + 1], 1000 * level) << "frame " << k;
  }
  EXPECT_EQ(engine.voices[0].state, VS_IDLE);
}

TEST_F(SeamsTest, MonoOutputMixesEveryNoteCentredIntoOneValuePerFrame) {
  memory_output.format |= FMT_MONO;
  place_program(0, {plain_sample(rate(), 1000)});
  engine.channels[0].pan_ctl = 0;  // hard left in stereo
  note_on(0, 69, 100);
  ASSERT_EQ(engine.voices[0].pan_mode, PAN_CENTRE);
  render(10);
  // Half the one-sided level: 100 x 90 x 127 x 2^-21 x 4096 = 2232.4.
  for (int k = 0; k < 10; k++) EXPECT_EQ(engine.mix_buffer[k], 1000 * 2232) << "frame " << k;
  for (int k = 10; k < 20; k++) EXPECT_EQ(engine.mix_buffer[k], 0) << "value " << k;
  EXPECT_EQ(engine.buffer_cursor,
            engine.mix_buffer);  // render_block itself leaves the cursor alone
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
    EXPECT_EQ(engine.mix_buffer[2 * k], 1000 * level) << "frame " << k;
  }
  EXPECT_EQ(engine.voices[0].state, VS_IDLE);
  EXPECT_EQ(engine.voices[0].env_stage, 6);
  EXPECT_EQ(recording_log.calls, (std::vector<std::string>{"show_note 0"}));
}

// ---- A whole song against a plain mixer ----

// When a voice takes control ticks: decided once per call (the engine's rule),
// or at every due control period (which lets a voice that came to rest drop its
// countdown, so that its release starts at once).
enum class TickRule { ONCE_PER_CALL, AT_EACH_PERIOD };

bool is_changing(const VoiceState& v) { return v.env_delta != 0 || v.trem_phase_inc != 0; }

// One sample at a time, stereo, with the levels in force; cut voices fade as
// the engine fades them (not at issue here).
void plain_mix(EngineState& engine, int32_t* out, int voice, int32_t count, TickRule rule) {
  VoiceState& v = engine.voices[voice];
  if (v.state == VS_DYING) {
    add_voice_to_buffer(engine, out, voice, count);
    return;
  }
  const int16_t* x = fetch_voice_samples(engine, voice, &count);
  const bool changing_call = is_changing(v);
  for (int32_t k = 0; k < count; k++) {
    const bool changing = rule == TickRule::ONCE_PER_CALL ? changing_call : is_changing(v);
    if (v.tick_countdown == 0 && changing) {
      v.tick_countdown = engine_settings(engine).control_ratio;
      if (control_tick(engine, voice)) return;
    }
    int32_t left = v.level_left;
    int32_t right = v.pan_mode == PAN_SPREAD ? v.level_right : v.level_left;
    if (v.pan_mode == PAN_LEFT) right = 0;
    if (v.pan_mode == PAN_RIGHT) left = 0;
    out[2 * k] += left * x[k];
    out[2 * k + 1] += right * x[k];
    // A period once begun runs out under either rule.
    const bool counting = rule == TickRule::ONCE_PER_CALL ? changing_call : v.tick_countdown > 0;
    if (counting) v.tick_countdown--;
  }
}

// The song with its two-second tail, split into calls as the event loop splits
// it (at events and block boundaries). releasing[f]: a released voice sounded
// in the call that rendered frame f.
std::vector<int32_t> plain_render(EngineState& engine, const Song& song, TickRule rule,
                                  std::vector<bool>& releasing) {
  reset_engine(engine);
  std::vector<int32_t> out;
  int32_t buffered = 0;
  auto render = [&](int32_t count) {
    size_t base = out.size();
    out.resize(base + 2 * size_t(count), 0);
    bool released = false;
    for (int v = 0; v < VOICE_COUNT; v++) released = released || engine.voices[v].state == VS_RELEASED;
    releasing.insert(releasing.end(), size_t(count), released);
    for (int voice = 0; voice < engine_settings(engine).polyphony; voice++)
      if (engine.voices[voice].state != VS_IDLE) plain_mix(engine, out.data() + base, voice, count, rule);
  };
  auto produce = [&](int32_t count) {
    while (buffered + count >= BLOCK_FRAMES) {
      const int32_t fill = BLOCK_FRAMES - buffered;
      render(fill);
      count -= fill;
      buffered = 0;
    }
    if (count > 0) render(count);
    buffered += count;
  };
  int32_t position = 0;
  for (const PlayEvent& event : song.events) {
    produce(event.time - position);
    position = event.time;
    if (event.type == PE_PROGRAM) engine.channels[event.channel].program = event.a;
    if (event.type == PE_NOTE_ON) handle_note_on(engine, &event);
    if (event.type == PE_NOTE_OFF) handle_note_off(engine, &event);
    if (event.type == PE_END) break;
  }
  produce(2 * memory_output.sample_rate);
  return out;
}

TEST_F(SeamsTest, WholeSongRenderChangesOnlyWhereVoicesAreReleased) {
  // A pad that reaches its sustain level in four control periods and releases
  // over five, and a hat whose release ends in one step.
  SampleSpec pad = plain_sample(rate(), 1000);
  pad.mode_bits = PSM_ENVELOPE | PSM_LOOP;
  pad.loop_to = 3999;
  const int32_t pad_levels[6] = {env(200), env(160), env(160), env(40), env(0), env(0)};
  const int32_t pad_steps[6] = {env(60), env(20), 1, env(30), env(20), 1};
  std::copy(pad_levels, pad_levels + 6, pad.env_level);
  std::copy(pad_steps, pad_steps + 6, pad.env_step);
  SampleSpec hat = pad;
  const int32_t hat_levels[6] = {env(250), env(250), env(250), 0, 0, 0};
  const int32_t hat_steps[6] = {env(250), 1, 1, env(250), 1, 1};
  std::copy(hat_levels, hat_levels + 6, hat.env_level);
  std::copy(hat_steps, hat_steps + 6, hat.env_step);
  place_program(0, {pad});
  place_program(1, {hat});

  Song song;
  song.at(0, 1, PE_PROGRAM, 1)
      .at(0, 0, PE_NOTE_ON, 60, 100)
      .at(301, 0, PE_NOTE_ON, 64, 90)
      .at(777, 1, PE_NOTE_ON, 42, 120)
      .at(1000, 0, PE_NOTE_OFF, 60)
      .at(1013, 1, PE_NOTE_OFF, 42)
      .at(2050, 1, PE_NOTE_ON, 42, 100)
      .at(2500, 0, PE_NOTE_ON, 67, 80)
      .at(2531, 1, PE_NOTE_OFF, 42)
      .at(3309, 0, PE_NOTE_OFF, 64)
      .at(4100, 0, PE_NOTE_OFF, 67)
      .end(4500);

  std::vector<bool> releasing, unused;
  const std::vector<int32_t> once = plain_render(engine, song, TickRule::ONCE_PER_CALL, releasing);
  const std::vector<int32_t> each = plain_render(engine, song, TickRule::AT_EACH_PERIOD, unused);
  reset_engine(engine);
  memory_log.values.clear();
  ASSERT_EQ(run_event_loop(engine, song.events.data(), int(song.events.size()), 4500), CMD_TUNE_END);
  ASSERT_EQ(memory_log.values.size(), once.size());
  for (size_t i = 0; i < once.size(); i++)
    ASSERT_EQ(memory_log.values[i], once[i]) << "frame " << i / 2;

  // Deciding at each period would change the release of every note (each was
  // at rest when released) and nothing else.
  int differing = 0;
  for (size_t f = 0; f < releasing.size(); f++) {
    if (once[2 * f] == each[2 * f] && once[2 * f + 1] == each[2 * f + 1]) continue;
    differing++;
    EXPECT_TRUE(releasing[f]) << "frame " << f;
  }
  EXPECT_GT(differing, 0);
  for (int32_t f = 0; f < 1000; f++) ASSERT_EQ(once[2 * f], each[2 * f]) << "frame " << f;
}

}  // namespace
