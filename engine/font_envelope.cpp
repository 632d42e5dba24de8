// The font voice's volume and modulation envelopes: delay, attack, hold,
// decay, sustain and release, in frames, and the timeline they share with
// the LFOs.
#include <cmath>

#include "engine/font_voice_internal.h"

namespace {

int32_t frames_of(float timecents, float rate, float top) {
  float seconds = timecents_to_seconds(clampf(timecents, -12000.0f, top));
  float frames = seconds * rate;
  return frames < 1.0f ? 1 : int32_t(frames);
}

}  // namespace

void setup_envelope(FontEnvelope* e, const float* g, int first, int key, float rate, bool volume) {
  // The six timed generators run delay, attack, hold, decay, sustain, release,
  // then key-to-hold and key-to-decay, from `first`.
  const float key_offset = float(60 - key);
  e->stage = ENV_DELAY;
  e->left = frames_of(g[first], rate, 5000.0f);
  e->attack_frames = frames_of(g[first + 1], rate, 8000.0f);
  e->hold_frames = frames_of(g[first + 2] + g[first + 6] * key_offset, rate, 5000.0f);
  const int32_t decay = frames_of(g[first + 3] + g[first + 7] * key_offset, rate, 8000.0f);
  const int32_t release = frames_of(g[first + 5], rate, 8000.0f);
  if (volume) {
    // Decay and release ramp in dB, 96 dB over their time (a "100% change").
    e->sustain = clampf(g[first + 4], 0.0f, 1440.0f);
    e->decay_step = FONT_SILENT_CB / float(decay);
    e->release_step = FONT_SILENT_CB / float(release);
  } else {
    e->sustain = 1.0f - clampf(g[first + 4], 0.0f, 1000.0f) / 1000.0f;
    e->decay_step = 1.0f / float(decay);
    e->release_step = 1.0f / float(release);
  }
  e->value = 0.0f;
}

// Moves the envelope on by n frames.
void advance_envelope(FontEnvelope* e, int32_t n, bool volume) {
  while (n > 0) {
    switch (e->stage) {
      case ENV_DELAY:
      case ENV_ATTACK:
      case ENV_HOLD: {
        const int32_t take = n < e->left ? n : e->left;
        if (e->stage == ENV_ATTACK) e->value += float(take) / float(e->attack_frames);
        e->left -= take;
        n -= take;
        if (e->left > 0) break;
        if (e->stage == ENV_DELAY) {
          e->stage = ENV_ATTACK;
          e->left = e->attack_frames;
          e->value = 0.0f;
        } else if (e->stage == ENV_ATTACK) {
          e->stage = ENV_HOLD;
          e->left = e->hold_frames;
          e->value = volume ? 0.0f : 1.0f;
        } else {
          e->stage = ENV_DECAY;
        }
        break;
      }
      case ENV_DECAY: {
        // Volume: cB rising to the sustain's; modulation: level falling to it.
        // A volume envelope that falls silent before its sustain level ends there.
        const float goal = volume && e->sustain > FONT_SILENT_CB ? FONT_SILENT_CB : e->sustain;
        const float gap = volume ? goal - e->value : e->value - goal;
        const float needed = gap / e->decay_step;
        if (needed <= float(n)) {
          e->value = goal;
          e->stage = ENV_SUSTAIN;
          n -= int32_t(needed);
          if (volume && e->value >= FONT_SILENT_CB) e->stage = ENV_FINISHED;
        } else {
          e->value += volume ? float(n) * e->decay_step : -float(n) * e->decay_step;
          n = 0;
        }
        break;
      }
      case ENV_RELEASE:
        if (volume) {
          e->value += float(n) * e->release_step;
          if (e->value >= FONT_SILENT_CB) e->stage = ENV_FINISHED;
        } else {
          e->value -= float(n) * e->release_step;
          if (e->value <= 0.0f) {
            e->value = 0.0f;
            e->stage = ENV_FINISHED;
          }
        }
        n = 0;
        break;
      default:  // sustain and finished stay
        n = 0;
        break;
    }
  }
}

void release_envelope(FontEnvelope* e, bool volume) {
  if (e->stage == ENV_FINISHED) return;
  if (volume) {
    if (e->stage == ENV_DELAY) {
      e->stage = ENV_FINISHED;
      return;
    }
    if (e->stage == ENV_ATTACK) {
      // From amplitude to the dB scale the release runs on.
      float amplitude = e->value > 1e-5f ? e->value : 1e-5f;
      e->value = -200.0f * std::log10(amplitude);
    }
  } else if (e->stage == ENV_DELAY) {
    e->value = 0.0f;
  }
  e->stage = ENV_RELEASE;
}

// The envelopes and LFOs moved on by `frames`.
void advance_timeline(FontTimeline* t, int32_t frames) {
  advance_envelope(&t->vol_env, frames, true);
  advance_envelope(&t->mod_env, frames, false);
  advance_lfo(&t->mod_lfo, frames);
  advance_lfo(&t->vib_lfo, frames);
}

