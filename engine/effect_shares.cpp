// A share of the effects: a stem's own reverb and chorus, fed by its voices'
// sends and run just as run_effects runs the engine's, with the engine's
// settings and levels taken over before each run (a song's messages change
// them between runs).
#include <cmath>
#include <cstring>

#include "engine/effects.h"
#include "engine/engine_internal.h"

namespace {

constexpr float FINITE_LIMIT = 3.0e38f;  // beyond it a value is infinite (or not a number)

// A NaN fails the comparison as an infinity does, so both become 0 and cannot circulate in the
// feedback lines.
void keep_finite(float* values, int32_t count) {
  for (int32_t i = 0; i < count; i++) values[i] = std::fabs(values[i]) < FINITE_LIMIT ? values[i] : 0.0f;
}

// Compared field by field: a field added to ReverbSettings must be added here too, or a change to
// it alone never reaches the share.
bool same_reverb(const ReverbSettings& a, const ReverbSettings& b) {
  return a.time_low == b.time_low && a.time_high == b.time_high && a.size == b.size && a.pre_delay == b.pre_delay &&
         a.input_cutoff == b.input_cutoff && a.diffusion == b.diffusion && a.echo == b.echo &&
         a.ping_pong == b.ping_pong && a.echo_time == b.echo_time && a.echo_feedback == b.echo_feedback;
}

bool same_chorus(const ChorusSettings& a, const ChorusSettings& b) {
  return a.rate == b.rate && a.depth == b.depth && a.delay == b.delay && a.feedback == b.feedback &&
         a.triangle == b.triangle && a.voices == b.voices && a.send_to_reverb == b.send_to_reverb;
}

// Settings are handed over only when they differ, but the return gains are copied at each call,
// since the settings records do not hold them.
void follow_engine(const EngineState& engine, EffectsShare* share) {
  const EffectsState& fx = engine.effects;
  if (!same_reverb(share->reverb.settings, fx.reverb.settings)) reverb_set(&share->reverb, fx.reverb.settings);
  if (!same_chorus(share->chorus.settings, fx.chorus.settings)) chorus_set(&share->chorus, fx.chorus.settings);
  share->reverb.return_gain = fx.reverb.return_gain;
  share->chorus.return_gain = fx.chorus.return_gain;
}

}  // namespace

void reset_effects_share(const EngineState& engine, EffectsShare* share) {
  const EffectsState& fx = engine.effects;
  share->sent = false;
  if (fx.rate == 0) return;
  // The full set-up is repeated only when the rate has changed; otherwise clearing the lines is
  // enough.
  if (share->reverb.rate != fx.reverb.rate || share->chorus.rate != fx.chorus.rate) {
    reverb_init(&share->reverb, fx.rate, fx.reverb.settings);
    chorus_init(&share->chorus, fx.rate, fx.chorus.settings);
  }
  reverb_clear(&share->reverb);
  chorus_clear(&share->chorus);
  follow_engine(engine, share);
}

// Going through add_to_buses gives the share the engine's on/off choice and input gains. The first
// non-zero send of a run empties both buses and sets sent.
void send_to_share(const EngineState& engine, EffectsShare* share, const float* values, int32_t count, bool mono,
                   float reverb, float chorus) {
  add_to_buses(engine, share->reverb_in.data(), share->chorus_in.data(), &share->sent, values, count, mono, reverb,
               chorus);
}

int32_t run_effects_share(const EngineState& engine, EffectsShare* share, float* out, int32_t count, bool mono) {
  if (engine.effects.rate == 0 || count <= 0) return 0;
  // The buses hold EFFECTS_BLOCK frames, so a longer request is cut short: 3000 stereo frames run
  // as 2048 and return 4096.
  if (count > EFFECTS_BLOCK) count = EFFECTS_BLOCK;
  if (!share->sent && share->reverb.idle && share->chorus.idle) return 0;
  follow_engine(engine, share);
  // With no new sends the buses still hold the last run's input, which would sound again while the
  // tail rings out.
  if (!share->sent) {
    std::memset(share->reverb_in.data(), 0, sizeof(float) * size_t(2 * count));
    std::memset(share->chorus_in.data(), 0, sizeof(float) * size_t(2 * count));
  }
  share->sent = false;
  keep_finite(share->reverb_in.data(), 2 * count);
  keep_finite(share->chorus_in.data(), 2 * count);
  float* target = out;
  // The effects add stereo pairs, so mono output is gathered in a zeroed scratch first.
  if (mono) {
    target = share->mono_scratch.data();
    std::memset(target, 0, sizeof(float) * size_t(2 * count));
  }
  // The chorus must run first: it adds its share to reverb_in, which the reverb then reads.
  chorus_process(&share->chorus, share->chorus_in.data(), target,
                 reverb_plays(engine) ? share->reverb_in.data() : nullptr, count);
  reverb_process(&share->reverb, share->reverb_in.data(), target, count);
  // Each pair's mean is added to what out already holds: 0.6 and 0.2 add 0.4.
  if (mono)
    for (int32_t i = 0; i < count; i++) out[i] += 0.5f * (target[2 * i] + target[2 * i + 1]);
  return count * (mono ? 1 : 2);
}
