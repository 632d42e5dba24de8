// The effects in the engine: the GS and GM2 parameter tables, whether each
// effect plays (the settings and the song's instruments), and the runs of
// the reverb and chorus buses into the font bus, and of the limiter on the
// blocks written.
#include <cmath>
#include <cstring>

#include "base/message.h"
#include "base/settings.h"
#include "engine/effects.h"
#include "engine/engine_internal.h"
#include "instruments/soundfont.h"

// Character, pre-LPF, level, time, delay feedback, pre-delay (ms).
const GsReverb gs_reverb_macros[GS_REVERB_MACROS] = {
    {0, 3, 64, 80, 0, 0},   // Room 1
    {1, 4, 64, 56, 0, 0},   // Room 2
    {2, 0, 64, 64, 0, 0},   // Room 3
    {3, 4, 64, 72, 0, 0},   // Hall 1
    {4, 0, 64, 64, 0, 0},   // Hall 2
    {5, 0, 64, 88, 0, 0},   // Plate
    {6, 0, 64, 32, 40, 0},  // Delay
    {7, 0, 64, 64, 32, 0},  // Panning delay
};

// Pre-LPF, level, feedback, delay, rate, depth, send to reverb.
const GsChorus gs_chorus_macros[GS_CHORUS_MACROS] = {
    {0, 64, 0, 112, 3, 5, 0},     // Chorus 1
    {0, 64, 5, 80, 9, 19, 0},     // Chorus 2
    {0, 64, 8, 80, 3, 19, 0},     // Chorus 3
    {0, 64, 16, 64, 9, 16, 0},    // Chorus 4
    {0, 64, 64, 127, 2, 24, 0},   // Feedback chorus
    {0, 64, 112, 127, 1, 5, 0},   // Flanger
    {0, 64, 0, 127, 0, 127, 0},   // Short delay
    {0, 64, 80, 127, 0, 127, 0},  // Short delay with feedback
};

namespace {

// How each character sounds beside its time: its decay relative to
// exp((time - 40) / 40) s, the high decay relative to the low, the delay
// lengths, the diffusion. The halls and the plate are shortened so that a
// song's last chord dies away about as fast as in the fonts' usual player
// (Hall 2 at the default time: 1.28 s at the low frequencies, 0.77 s at the
// high).
struct Character {
  float time_scale;
  float high_ratio;
  float size;
  float diffusion;
};
constexpr Character CHARACTERS[8] = {
    {0.45f, 0.5f, 0.7f, 0.65f},  // Room 1
    {0.6f, 0.5f, 0.7f, 0.6f},    // Room 2
    {0.8f, 0.55f, 0.85f, 0.65f},  // Room 3
    {0.7f, 0.5f, 1.0f, 0.7f},    // Hall 1
    {0.7f, 0.6f, 1.0f, 0.75f},   // Hall 2
    {0.49f, 0.8f, 0.65f, 0.75f},  // Plate
    {1.0f, 1.0f, 1.0f, 0.0f},    // Delay
    {1.0f, 1.0f, 1.0f, 0.0f},    // Panning delay
};
constexpr int CHARACTER_DELAY = 6;
constexpr int CHARACTER_PANNING_DELAY = 7;

// GM2 reverb types: the GS character each is, and its time value.
struct Gm2Reverb {
  int type;
  uint8_t character;
  uint8_t time;
};
constexpr Gm2Reverb GM2_REVERBS[] = {
    {0, 0, 44}, {1, 1, 50}, {2, 2, 56}, {3, 3, 64}, {4, 4, 64}, {8, 5, 50},
};
constexpr int GM2_CHORUS_TYPES = 6;  // chorus 1..4, feedback chorus, flanger: GS macros 0..5

// Each pre-LPF step lowers the input's cutoff by half an octave from 8 kHz... to 1 kHz.
float pre_lpf_hertz(int step) { return 8000.0f * std::exp2(-0.5f * float(step & 7)) * 1.25f; }

bool wanted(int setting, bool font_song) { return setting == 1 || (setting == EFFECT_AUTO && font_song); }

bool plays_in(const EngineState& engine, int setting) { return wanted(setting, engine.effects.font_song); }

void apply_reverb(EngineState& engine) {
  EffectsState& fx = engine.effects;
  reverb_set(&fx.reverb, reverb_settings_of(fx.gs_reverb, fx.rate));
  reverb_set_level(&fx.reverb, fx.gs_reverb.level);
}

void apply_chorus(EngineState& engine) {
  EffectsState& fx = engine.effects;
  chorus_set(&fx.chorus, chorus_settings_of(fx.gs_chorus));
  chorus_set_level(&fx.chorus, fx.gs_chorus.level);
}

bool in_range(int value, int high) { return value >= 0 && value <= high; }

constexpr float FINITE_LIMIT = 3.0e38f;  // beyond it a value is infinite (or not a number)

void keep_finite(float* values, int32_t count) {
  bool finite = true;
  for (int32_t i = 0; i < count; i++) finite &= std::fabs(values[i]) < FINITE_LIMIT;
  if (finite) return;  // one pass that only reads, nearly always
  for (int32_t i = 0; i < count; i++) values[i] = std::fabs(values[i]) < FINITE_LIMIT ? values[i] : 0.0f;
}

}  // namespace

float gs_reverb_seconds(const GsReverb& gs) {
  const Character& c = CHARACTERS[gs.character & 7];
  return std::exp((float(gs.time) - 40.0f) * 0.025f) * c.time_scale;
}

float gs_chorus_hertz(int rate) { return 0.122f * float(rate < 1 ? 1 : rate); }
float gs_chorus_depth_seconds(int depth) { return (float(depth) + 1.0f) / 3.2f * 0.001f; }
// 0..127: 1 ms to 14 ms, and more than the swing needs.
float gs_chorus_delay_seconds(int delay) { return (1.0f + 0.1f * float(delay)) * 0.001f; }

ReverbSettings reverb_settings_of(const GsReverb& gs, int32_t) {
  const int character = gs.character & 7;
  const Character& c = CHARACTERS[character];
  ReverbSettings s{};
  s.time_low = gs_reverb_seconds(gs);
  s.time_high = s.time_low * c.high_ratio;
  s.size = c.size;
  s.pre_delay = float(gs.pre_delay) * 0.001f;
  s.input_cutoff = pre_lpf_hertz(gs.pre_lpf);
  s.diffusion = c.diffusion;
  s.echo = character == CHARACTER_DELAY || character == CHARACTER_PANNING_DELAY;
  s.ping_pong = character == CHARACTER_PANNING_DELAY;
  // The delay characters: the time value is the echo's spacing, up to 0.45 s.
  s.echo_time = 0.02f + 0.43f * float(gs.time) / 127.0f;
  s.echo_feedback = 0.9f * float(gs.delay_feedback) / 127.0f;
  return s;
}

ChorusSettings chorus_settings_of(const GsChorus& gs) {
  ChorusSettings s{};
  s.rate = gs_chorus_hertz(gs.rate);
  s.depth = gs_chorus_depth_seconds(gs.depth);
  s.delay = gs_chorus_delay_seconds(gs.delay);
  s.feedback = float(gs.feedback) * 0.00763f;
  s.triangle = false;
  s.voices = CHORUS_VOICES;
  s.send_to_reverb = float(gs.send_to_reverb) * 0.00787f;
  return s;
}

void reset_effect_parameters(EngineState& engine) {
  EffectsState& fx = engine.effects;
  fx.gs_reverb = gs_reverb_macros[GS_REVERB_MACRO_DEFAULT];
  fx.gs_reverb.level = uint8_t(engine.settings->reverb_level & 127);
  fx.gs_chorus = gs_chorus_macros[GS_CHORUS_MACRO_DEFAULT];
  fx.gs_chorus.level = uint8_t(engine.settings->chorus_level & 127);
  fx.applied_reverb_level = engine.settings->reverb_level;
  fx.applied_chorus_level = engine.settings->chorus_level;
  if (fx.rate == 0) return;
  apply_reverb(engine);
  apply_chorus(engine);
}

void reset_effects(EngineState& engine) {
  EffectsState& fx = engine.effects;
  const int32_t rate = output_rate(engine);
  if (fx.rate != rate) {
    fx.rate = rate;
    reverb_init(&fx.reverb, rate, ReverbSettings{1.8f, 1.0f, 1.0f, 0.0f, 8000.0f, 0.7f, false, false, 0.1f, 0.0f});
    chorus_init(&fx.chorus, rate, ChorusSettings{1.0f, 0.002f, 0.008f, 0.0f, false, CHORUS_VOICES, 0.0f});
    limiter_init(&fx.limiter, rate);
  }
  reverb_clear(&fx.reverb);
  chorus_clear(&fx.chorus);
  limiter_reset(&fx.limiter);
  reset_effect_parameters(engine);
  fx.font_song = soundfonts_in_use(engine.banks);
  fx.sent = false;
}

int set_reverb_parameter(EngineState& engine, ReverbParameter parameter, int value) {
  GsReverb& gs = engine.effects.gs_reverb;
  switch (parameter) {
    case REVERB_MACRO: {
      if (!in_range(value, GS_REVERB_MACROS - 1)) return -1;
      const uint8_t level = gs.level;
      gs = gs_reverb_macros[value];
      gs.level = level;
      break;
    }
    case REVERB_CHARACTER: if (!in_range(value, 7)) return -1; gs.character = uint8_t(value); break;
    case REVERB_PRE_LPF: if (!in_range(value, 7)) return -1; gs.pre_lpf = uint8_t(value); break;
    case REVERB_LEVEL: if (!in_range(value, 127)) return -1; gs.level = uint8_t(value); break;
    case REVERB_TIME: if (!in_range(value, 127)) return -1; gs.time = uint8_t(value); break;
    case REVERB_DELAY_FEEDBACK: if (!in_range(value, 127)) return -1; gs.delay_feedback = uint8_t(value); break;
    case REVERB_PRE_DELAY: if (!in_range(value, 127)) return -1; gs.pre_delay = uint8_t(value); break;
    case REVERB_GM2_TYPE: {
      const Gm2Reverb* found = nullptr;
      for (const Gm2Reverb& r : GM2_REVERBS)
        if (r.type == value) found = &r;
      if (!found) return -1;
      gs.character = found->character;
      gs.time = found->time;
      gs.pre_lpf = 0;
      gs.delay_feedback = 0;
      gs.pre_delay = 0;
      break;
    }
    case REVERB_GM2_TIME: if (!in_range(value, 127)) return -1; gs.time = uint8_t(value); break;
    default: return -1;
  }
  if (engine.effects.rate != 0) apply_reverb(engine);
  return 0;
}

int set_chorus_parameter(EngineState& engine, ChorusParameter parameter, int value) {
  GsChorus& gs = engine.effects.gs_chorus;
  const bool byte = in_range(value, 127);
  switch (parameter) {
    case CHORUS_MACRO:
    case CHORUS_GM2_TYPE: {
      const int count = parameter == CHORUS_MACRO ? GS_CHORUS_MACROS : GM2_CHORUS_TYPES;
      if (!in_range(value, count - 1)) return -1;
      const uint8_t level = gs.level;
      gs = gs_chorus_macros[value];
      gs.level = level;
      break;
    }
    case CHORUS_PRE_LPF: if (!in_range(value, 7)) return -1; gs.pre_lpf = uint8_t(value); break;
    case CHORUS_LEVEL: if (!byte) return -1; gs.level = uint8_t(value); break;
    case CHORUS_FEEDBACK:
    case CHORUS_GM2_FEEDBACK: if (!byte) return -1; gs.feedback = uint8_t(value); break;
    case CHORUS_DELAY: if (!byte) return -1; gs.delay = uint8_t(value); break;
    case CHORUS_RATE:
    case CHORUS_GM2_RATE: if (!byte) return -1; gs.rate = uint8_t(value); break;
    case CHORUS_DEPTH:
    case CHORUS_GM2_DEPTH: if (!byte) return -1; gs.depth = uint8_t(value); break;
    case CHORUS_SEND_TO_REVERB:
    case CHORUS_GM2_SEND_TO_REVERB: if (!byte) return -1; gs.send_to_reverb = uint8_t(value); break;
    default: return -1;
  }
  if (engine.effects.rate != 0) apply_chorus(engine);
  return 0;
}

bool reverb_plays(const EngineState& engine) { return plays_in(engine, engine.settings->reverb); }
bool chorus_plays(const EngineState& engine) { return plays_in(engine, engine.settings->chorus); }

bool effects_take_sends(const EngineState& engine) {
  return engine.effects.rate != 0 && (reverb_plays(engine) || chorus_plays(engine));
}

void add_to_buses(const EngineState& engine, float* r, float* c, bool* sent, const float* values, int32_t count,
                  bool mono, float reverb, float chorus) {
  reverb = reverb_plays(engine) ? reverb * REVERB_INPUT_GAIN : 0.0f;
  chorus = chorus_plays(engine) ? chorus * CHORUS_INPUT_GAIN : 0.0f;
  if (reverb == 0.0f && chorus == 0.0f) return;
  if (!*sent) {  // the buses start each run empty
    std::memset(r, 0, sizeof(float) * size_t(2 * EFFECTS_BLOCK));
    std::memset(c, 0, sizeof(float) * size_t(2 * EFFECTS_BLOCK));
    *sent = true;
  }
  if (mono) {
    for (int32_t i = 0; i < count; i++) {
      r[2 * i] += reverb * values[i];
      r[2 * i + 1] += reverb * values[i];
      c[2 * i] += chorus * values[i];
      c[2 * i + 1] += chorus * values[i];
    }
    return;
  }
  // Most channels send to one bus only (a song starts with no chorus).
  if (reverb != 0.0f)
    for (int32_t i = 0; i < 2 * count; i++) r[i] += reverb * values[i];
  if (chorus != 0.0f)
    for (int32_t i = 0; i < 2 * count; i++) c[i] += chorus * values[i];
}

void send_to_effects(EngineState& engine, const float* values, int32_t count, bool mono, float reverb,
                     float chorus) {
  EffectsState& fx = engine.effects;
  add_to_buses(engine, fx.reverb_in.data(), fx.chorus_in.data(), &fx.sent, values, count, mono, reverb, chorus);
}

void open_effect_sends(EngineState& engine, float** reverb, float** chorus) {
  EffectsState& fx = engine.effects;
  if (!fx.sent) {  // the buses start each run empty
    std::memset(fx.reverb_in.data(), 0, sizeof(float) * size_t(2 * EFFECTS_BLOCK));
    std::memset(fx.chorus_in.data(), 0, sizeof(float) * size_t(2 * EFFECTS_BLOCK));
    fx.sent = true;
  }
  *reverb = fx.reverb_in.data();
  *chorus = fx.chorus_in.data();
}

bool patch_voice_sends(const EngineState& engine, int channel, float* reverb, float* chorus) {
  const Settings& s = *engine.settings;
  if (engine.effects.rate == 0 || (s.reverb != 1 && s.chorus != 1)) return false;
  const ChannelState& ch = engine.channels[channel & (MIDI_CHANNELS - 1)];
  // The default modulators: 20 % (200 tenths of a percent) at a controller's full value.
  *reverb = s.reverb == 1 ? 0.2f * float(ch.controllers[REVERB_CONTROLLER]) / 128.0f : 0.0f;
  *chorus = s.chorus == 1 ? 0.2f * float(ch.controllers[CHORUS_CONTROLLER]) / 128.0f : 0.0f;
  return *reverb != 0.0f || *chorus != 0.0f;
}

bool effects_silent(const EngineState& engine) {
  return engine.effects.rate == 0 || (reverb_silent(&engine.effects.reverb) && chorus_silent(&engine.effects.chorus));
}

int32_t run_effects(EngineState& engine, float* out, int32_t count, bool mono) {
  EffectsState& fx = engine.effects;
  if (fx.rate == 0 || count <= 0) return 0;
  if (count > EFFECTS_BLOCK) count = EFFECTS_BLOCK;
  if (!fx.sent && reverb_silent(&fx.reverb) && chorus_silent(&fx.chorus)) {  // nothing sent, nothing ringing
    reverb_skip(&fx.reverb, count);
    chorus_skip(&fx.chorus, count);
    return 0;
  }
  // A level option changed since the song set its levels: it is the level now.
  if (fx.applied_reverb_level != engine.settings->reverb_level) {
    fx.applied_reverb_level = engine.settings->reverb_level;
    fx.gs_reverb.level = uint8_t(fx.applied_reverb_level & 127);
    reverb_set_level(&fx.reverb, fx.gs_reverb.level);
  }
  if (fx.applied_chorus_level != engine.settings->chorus_level) {
    fx.applied_chorus_level = engine.settings->chorus_level;
    fx.gs_chorus.level = uint8_t(fx.applied_chorus_level & 127);
    chorus_set_level(&fx.chorus, fx.gs_chorus.level);
  }
  if (!fx.sent) {
    std::memset(fx.reverb_in.data(), 0, sizeof(float) * size_t(2 * count));
    std::memset(fx.chorus_in.data(), 0, sizeof(float) * size_t(2 * count));
  }
  fx.sent = false;
  // A value that is not a finite number would ring in the effects for ever:
  // what is sent is taken as silence there.
  keep_finite(fx.reverb_in.data(), 2 * count);
  keep_finite(fx.chorus_in.data(), 2 * count);
  float* target = out;
  if (mono) {
    target = fx.voice_scratch.data();
    std::memset(target, 0, sizeof(float) * size_t(2 * count));
  }
  chorus_process(&fx.chorus, fx.chorus_in.data(), target, reverb_plays(engine) ? fx.reverb_in.data() : nullptr,
                 count);
  reverb_process(&fx.reverb, fx.reverb_in.data(), target, count);
  if (mono)
    for (int32_t i = 0; i < count; i++) out[i] += 0.5f * (target[2 * i] + target[2 * i + 1]);
  return count * (mono ? 1 : 2);
}

bool limiter_plays(const EngineState& engine) {
  return engine.effects.rate != 0 && plays_in(engine, engine.settings->limiter);
}

void limit_block(EngineState& engine, int32_t* mix, int32_t frames) {
  if (!limiter_plays(engine)) return;
  limiter_process(&engine.effects.limiter, mix, frames, output_is_mono(engine), 268435456.0f);
}

void report_limiter(EngineState& engine) {
  if (!limiter_plays(engine)) return;
  const LimiterState& l = engine.effects.limiter;
  const float reduction = l.least_gain < 1.0f && l.least_gain > 0.0f ? -20.0f * std::log10(l.least_gain) : 0.0f;
  message(engine.messages, MSG_INFO, LVL_VERBOSE, "Limiter: largest reduction %.1f dB, %.2f seconds reducing",
          double(reduction), double(l.reducing_frames) / double(output_rate(engine)));
}
