// Channels, voices and note events: the 16 channel records, the voice pool,
// note allocation and stealing, pedal and controller handling, and the pitch
// and gain of each voice.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/message.h"
#include "base/settings.h"
#include "engine/engine_internal.h"
#include "engine/font_voice.h"
#include "output/output.h"

namespace {

// Controller values after a reset.
constexpr int32_t DEFAULT_VOLUME = 90;
constexpr int32_t DEFAULT_EXPRESSION = 127;
constexpr int32_t BEND_CENTRE = 8192;
constexpr int32_t BEND_MAX = 16383;
constexpr int32_t DEFAULT_BEND_RANGE = 2;  // semitones

// Pan values 0..127 that place a voice on one side or in the centre.
constexpr int32_t PAN_LEFT_MAX = 4;
constexpr int32_t PAN_CENTRE_LOW = 61;
constexpr int32_t PAN_CENTRE_HIGH = 67;
constexpr int32_t PAN_RIGHT_MIN = 124;


void show_voice(EngineState& engine, int voice) { engine.player_callbacks->show_note(engine.player_callbacks->context, voice); }

// The instrument in a slot of a bank or drum set, or null when the table, the
// slot or the instrument is missing.
PatchInstrument* slot_instrument(BankTable* const* list, int bank, int slot) {
  if (bank < 0 || bank >= BANK_COUNT || slot < 0 || slot >= BANK_SLOTS) return nullptr;
  const BankTable* table = list[bank];
  if (!table) return nullptr;
  PatchInstrument* instrument = table->entry[slot].loaded_instrument;
  if (instrument == WANTED_MARK) return nullptr;  // a slot whose load never happened
  return instrument;
}

// The slot in the channel's bank, or else the same slot of bank 0.
PatchInstrument* bank_instrument(BankTable* const* list, int bank, int slot) {
  PatchInstrument* instrument = slot_instrument(list, bank, slot);
  return instrument ? instrument : slot_instrument(list, 0, slot);
}

bool playable(const PatchInstrument* instrument) {
  return instrument && instrument->sample_count > 0 && instrument->sample_list;
}

// Note number whose frequency a sample plays: its fixed note, or the key pressed.
int sounding_note(const PatchSample* first, int key) {
  return first->fixed_note != 0 ? first->fixed_note & 127 : key & 127;
}

// Highest-numbered held voice playing the note on the channel, or -1.
int find_held_voice(EngineState& engine, int channel, int note) {
  for (int v = voice_slots(engine) - 1; v >= 0; v--) {
    const VoiceState& voice = engine.voices[v];
    if (voice.state == VS_HELD && voice.channel == channel && voice.note == note) return v;
  }
  return -1;
}

// What the stealing rule compares: the louder of the voice's levels.
int32_t loudness(const VoiceState& voice) {
  if (voice.pan_mode == PAN_SPREAD && voice.level_right > voice.level_left) return voice.level_right;
  return voice.level_left;
}

// Largest step magnitude handed to the resampler (20.12): 2^18 samples per
// output sample, far beyond any real pitch, and low enough that a position
// inside any sample plus one step cannot overflow.
constexpr double STEP_LIMIT = double(1 << 30);

// The 20.12 step that plays the sample at the frequency, truncated toward zero.
int32_t step_for_frequency(const EngineState& engine, const PatchSample* sample, int32_t frequency) {
  double step =
      playback_ratio(sample, frequency, output_rate(engine)) * double(FRAC_ONE);
  if (!(step < STEP_LIMIT)) step = STEP_LIMIT;  // also catches a key root of 0
  if (step < -STEP_LIMIT) step = -STEP_LIMIT;
  return int32_t(step);
}

// A float milli-Hz frequency truncated toward zero, kept inside int32.
int32_t frequency_from_float(float frequency) {
  if (!(frequency < 2147483520.0f)) return INT32_MAX;  // largest float below 2^31
  return int32_t(frequency);
}

// Where a handler's notice goes: the render thread's ring while one is set.
const MessageTarget* render_notices(const EngineState& engine) {
  return engine.render_notices ? engine.render_notices : engine.messages;
}

}  // namespace

// Holds the voice with the pedal or releases it, as a note-off does.
void let_go(EngineState& engine, int voice, int channel) {
  if (engine.channels[channel].sustain != 0) {
    engine.voices[voice].state = VS_PEDAL;
    show_voice(engine, voice);
  } else {
    release_voice(engine, voice);
  }
}

PatchInstrument* playable_instrument(EngineState& engine, int channel, int bank, int program, int key) {
  PatchInstrument* instrument =
      channel_plays_drums(engine, channel) ? bank_instrument(engine.banks->drum_set_list, bank, key)
      : program == -1                            ? engine.banks->default_patch_instrument
                      : bank_instrument(engine.banks->tone_bank_list, bank, program);
  return playable(instrument) ? instrument : nullptr;
}

int active_voices(EngineState& engine) {
  if (engine.settings->polyphony < 0) return 0;
  return engine.settings->polyphony > VOICE_COUNT ? VOICE_COUNT : engine.settings->polyphony;
}

int find_victim(EngineState& engine) {
  int victim = -1;
  int32_t quietest = 0;
  for (int v = active_voices(engine) - 1; v >= 0; v--) {
    const VoiceState& voice = engine.voices[v];
    if (voice.state != VS_PEDAL && voice.state != VS_RELEASED) continue;
    int32_t level = loudness(voice);
    if (victim < 0 || level < quietest) {
      victim = v;
      quietest = level;
    }
  }
  return victim;
}

// ---- Channels ----

void default_controllers(EngineState& engine, int channel) {
  ChannelState& ch = engine.channels[channel];
  ch.volume = DEFAULT_VOLUME;
  ch.volume_given = false;
  ch.expression = DEFAULT_EXPRESSION;
  ch.sustain = 0;
  ch.bend = BEND_CENTRE;
  ch.bend_factor = 0.0f;
  // The effects' sends stay as they are (a reset of the controllers leaves
  // them); the start of a song sets them (reset_all_channels).
  const uint8_t reverb = ch.controllers[REVERB_CONTROLLER], chorus = ch.controllers[CHORUS_CONTROLLER];
  std::memset(ch.controllers, 0, sizeof ch.controllers);
  ch.controllers[REVERB_CONTROLLER] = reverb;
  ch.controllers[CHORUS_CONTROLLER] = chorus;
  ch.channel_pressure = 0;
  std::memset(ch.key_pressure, 0, sizeof ch.key_pressure);
}

void reset_all_channels(EngineState& engine) {
  for (int channel = 0; channel < MIDI_CHANNELS; channel++) {
    default_controllers(engine, channel);
    ChannelState& ch = engine.channels[channel];
    ch.program = engine.settings->default_program;
    ch.pan_ctl = -1;
    ch.bend_range = DEFAULT_BEND_RANGE;
    ch.bank = 0;
    reset_channel_messages(ch);
    ch.controllers[REVERB_CONTROLLER] = REVERB_SEND_DEFAULT;
    ch.controllers[CHORUS_CONTROLLER] = CHORUS_SEND_DEFAULT;
  }
  reset_song_messages(engine);
  clear_voices(engine);
}

void clear_voices(EngineState& engine) {
  if (!engine.voices) return;  // a synthesizer whose voices could not be allocated is never played
  for (int v = FONT_SLOT_BASE + engine.font_pool.capacity - 1; v >= 0; v--) engine.voices[v].state = VS_IDLE;
  engine.font_pool.used = 0;
}

void show_controllers(EngineState& engine, int channel) {
  const ChannelState& ch = engine.channels[channel];
  engine.player_callbacks->show_volume(engine.player_callbacks->context, channel, ch.volume);
  engine.player_callbacks->show_expression(engine.player_callbacks->context, channel, ch.expression);
  engine.player_callbacks->show_sustain(engine.player_callbacks->context, channel, ch.sustain);
  engine.player_callbacks->show_pitch_bend(engine.player_callbacks->context, channel, ch.bend);
}

void release_channel(EngineState& engine, int channel) {
  message(render_notices(engine), MSG_INFO, LVL_DEBUG, "All notes off on channel %d", channel);
  for (int v = voice_slots(engine) - 1; v >= 0; v--)
    if (engine.voices[v].state == VS_HELD && engine.voices[v].channel == channel) let_go(engine, v, channel);
}

void silence_channel(EngineState& engine, int channel) {
  for (int v = voice_slots(engine) - 1; v >= 0; v--) {
    const VoiceState& voice = engine.voices[v];
    if (voice.channel == channel && voice.state != VS_IDLE && voice.state != VS_DYING) cut_voice(engine, v);
  }
}

void repan_channel(EngineState& engine, int channel) {
  for (int v = voice_slots(engine) - 1; v >= 0; v--) {
    VoiceState& voice = engine.voices[v];
    if (voice.channel != channel || (voice.state != VS_HELD && voice.state != VS_PEDAL)) continue;
    voice.pan_value = engine.channels[channel].pan_ctl;
    update_voice_gains(engine, v);
    refresh_levels(engine, v);
  }
}

void release_pedal_voices(EngineState& engine, int channel) {
  for (int v = voice_slots(engine) - 1; v >= 0; v--)
    if (engine.voices[v].state == VS_PEDAL && engine.voices[v].channel == channel) release_voice(engine, v);
}

void rebend_channel(EngineState& engine, int channel) {
  for (int v = voice_slots(engine) - 1; v >= 0; v--)
    if (engine.voices[v].state != VS_IDLE && engine.voices[v].channel == channel)
      update_voice_pitch(engine, v);
}

void regain_channel(EngineState& engine, int channel) {
  for (int v = voice_slots(engine) - 1; v >= 0; v--) {
    const VoiceState& voice = engine.voices[v];
    if (voice.channel != channel || (voice.state != VS_HELD && voice.state != VS_PEDAL)) continue;
    update_voice_gains(engine, v);
    refresh_levels(engine, v);
  }
}

// ---- Note events ----

namespace {

// A patch note in its voice; in a font song it may glide (portamento).
void launch_patch_note(EngineState& engine, const PlayEvent* event, int voice) {
  launch_voice(engine, event, voice);
  if (soundfonts_in_use(engine.banks) && engine.voices[voice].state == VS_HELD)
    glide_new_patch_voice(engine, event->channel, event->a, voice);
}

}  // namespace

void handle_note_on(EngineState& engine, const PlayEvent* event) {
  // Key pressure belongs to the note held: a new note starts without it.
  engine.channels[event->channel].key_pressure[event->a & 127] = 0;
  if (engine.channels[event->channel].song.mono && mono_note_on(engine, event)) return;
  if (play_font_note(engine, event)) return;
  int chosen = -1;
  const int patch_voices = active_voices(engine);
  for (int v = voice_slots(engine) - 1; v >= 0; v--) {
    const VoiceState& voice = engine.voices[v];
    if (voice.state == VS_IDLE) {
      if (v < patch_voices) chosen = v;
    } else if (voice.channel == event->channel && voice.note == event->a) {
      cut_voice(engine, v);  // a repeated note always ends the earlier one
    }
  }
  if (chosen >= 0) {
    launch_patch_note(engine, event, chosen);
    return;
  }
  int victim = find_victim(engine);
  if (victim < 0) {
    engine.notes_lost++;
    return;
  }
  engine.notes_cut++;
  engine.voices[victim].state = VS_IDLE;  // reused at once, without a fade
  show_voice(engine, victim);
  launch_patch_note(engine, event, victim);
}

void handle_note_off(EngineState& engine, const PlayEvent* event) {
  if (engine.channels[event->channel].song.mono && mono_note_off(engine, event)) return;
  int voice = find_held_voice(engine, event->channel, event->a);
  if (voice < 0) return;
  if (!engine.voices[voice].font_voice) {
    let_go(engine, voice, event->channel);
    return;
  }
  // A font note sounds one voice per zone: all of them end together.
  for (int v = voice; v >= 0; v--) {
    const VoiceState& other = engine.voices[v];
    if (other.state == VS_HELD && other.font_voice && other.channel == event->channel &&
        other.note == event->a)
      let_go(engine, v, event->channel);
  }
}

void handle_key_pressure(EngineState& engine, const PlayEvent* event) {
  engine.channels[event->channel].key_pressure[event->a & 127] = event->b;
  update_font_voices_reading_key_pressure(engine, event->channel, event->a);
  int voice = find_held_voice(engine, event->channel, event->a);
  if (voice < 0) return;
  engine.voices[voice].velocity = event->b;
  update_voice_gains(engine, voice);
  refresh_levels(engine, voice);
}

// ---- One voice ----

void pick_sample(EngineState& engine, int voice, const PatchInstrument* instrument) {
  const PatchSample* samples = instrument->sample_list;
  const int32_t count = instrument->sample_count;
  const int32_t f = engine.voices[voice].base_freq;
  if (count == 1) {
    engine.voices[voice].cur_sample = &samples[0];
    return;
  }
  for (int32_t i = 0; i < count; i++) {
    if (samples[i].key_low <= f && f <= samples[i].key_high) {
      engine.voices[voice].cur_sample = &samples[i];
      return;
    }
  }
  int32_t closest = 0;
  int64_t closest_distance = INT64_MAX;
  for (int32_t i = 0; i < count; i++) {
    int64_t distance = std::llabs(int64_t(samples[i].key_root) - f);
    if (distance < closest_distance) {  // the earlier sample wins a tie
      closest = i;
      closest_distance = distance;
    }
  }
  engine.voices[voice].cur_sample = &samples[closest];
}

void launch_voice(EngineState& engine, const PlayEvent* event, int voice) {
  const int channel = event->channel;
  const ChannelState& ch = engine.channels[channel];
  VoiceState& v = engine.voices[voice];

  PatchInstrument* instrument = playable_instrument(engine, channel, ch.bank, ch.program, event->a);
  if (!instrument) return;
  if (channel_plays_drums(engine, channel)) {
    PatchInstrument* drum = instrument;
    if (drum->sample_count != 1)
      message(render_notices(engine), MSG_WARNING, LVL_VERBOSE, "Strange: percussion instrument with %d samples!",
              int(drum->sample_count));
    v.base_freq = key_freq_table[sounding_note(&drum->sample_list[0], event->a)];
    v.cur_sample = &drum->sample_list[0];
  } else {
    v.base_freq = key_freq_table[sounding_note(&instrument->sample_list[0], event->a)];
    pick_sample(engine, voice, instrument);
  }
  const float tuning = key_tuning_cents(engine, channel, event->a) + channel_tuning_cents(engine, channel);
  if (tuning != 0.0f)  // a tuning file or a font song's tuning moves the key
    v.base_freq = frequency_from_float(float(v.base_freq) * std::exp2(tuning / 1200.0f));
  const PatchSample* sample = v.cur_sample;

  v.state = VS_HELD;
  v.channel = event->channel;
  v.note = event->a;
  v.velocity = event->b;
  v.font_voice = 0;

  v.pos = 0;
  v.step = 0;
  v.trem_phase = 0;
  v.trem_phase_inc = sample->trem_phase_step;
  v.trem_sweep_inc = sample->trem_sweep_step;
  v.trem_sweep_acc = 0;
  v.trem_gain = 1.0f;  // until the first control update computes it
  v.vib_sweep_inc = sample->vib_sweep_step;
  v.vib_sweep_acc = 0;
  v.vib_period = sample->vib_ctl_ratio;
  v.vib_phase = 0;
  v.vib_countdown = 0;
  forget_vibrato_steps(v);

  v.pan_value = ch.pan_ctl != -1 ? ch.pan_ctl : sample->pan_pos;
  v.glide_cents = 0.0f;
  v.glide_step = 0.0f;

  update_voice_pitch(engine, voice);
  update_voice_gains(engine, voice);

  // A fresh voice gets its first control update before its first sample.
  v.tick_countdown = 0;
  if (sample->mode_bits & PSM_ENVELOPE) {
    v.env_stage = 0;
    v.env_now = 0;
    enter_next_stage(engine, voice);
  } else {
    v.env_delta = 0;
  }
  refresh_levels(engine, voice);
  show_voice(engine, voice);
}

void move_patch_voice(EngineState& engine, int voice, int key) {
  VoiceState& v = engine.voices[voice];
  v.base_freq = key_freq_table[sounding_note(v.cur_sample, key)];
  const float tuning = key_tuning_cents(engine, v.channel, key) + channel_tuning_cents(engine, v.channel);
  if (tuning != 0.0f) v.base_freq = frequency_from_float(float(v.base_freq) * std::exp2(tuning / 1200.0f));
  v.note = uint8_t(key);
  update_voice_pitch(engine, voice);
}

void cut_voice(EngineState& engine, int voice) {
  engine.voices[voice].state = VS_DYING;
  show_voice(engine, voice);
}

void release_voice(EngineState& engine, int voice) {
  VoiceState& v = engine.voices[voice];
  if (v.font_voice) {
    release_font_voice(engine, voice);
    return;
  }
  if (!(v.cur_sample->mode_bits & PSM_ENVELOPE)) {
    v.state = VS_RELEASED;  // the sample plays on to the end of its data
    return;
  }
  v.env_stage = SUSTAIN_STAGE + 1;
  v.state = VS_RELEASED;
  enter_next_stage(engine, voice);
  refresh_levels(engine, voice);
  show_voice(engine, voice);
}

void update_voice_pitch(EngineState& engine, int voice) {
  VoiceState& v = engine.voices[voice];
  if (v.font_voice) {
    update_font_voice(engine, voice);
    return;
  }
  const PatchSample* sample = v.cur_sample;
  const bool backwards = v.step < 0;
  if (sample->recorded_rate == 0) return;  // pre-resampled: the pitch is fixed
  if (v.vib_period != 0) forget_vibrato_steps(v);

  ChannelState& ch = engine.channels[v.channel];
  const int32_t w = ch.bend;
  if (w == BEND_CENTRE || uint32_t(w) > BEND_MAX) {
    v.play_freq = v.base_freq;
  } else {
    const int32_t d = w - BEND_CENTRE;
    if (ch.bend_factor == 0.0f) {
      int64_t offset = std::llabs(int64_t(d) * ch.bend_range);  // 1/8192 semitone
      if (const int32_t cents = bend_range_cents(ch)) offset = std::llabs(int64_t(d) * (ch.bend_range * 100 + cents) / 100);
      ch.bend_factor = pitch_factor(uint32_t(offset));
    }
    const float base = float(v.base_freq);
    const float bent = d > 0 ? base * ch.bend_factor : base / ch.bend_factor;
    v.play_freq = frequency_from_float(bent);
  }
  if (v.glide_cents != 0.0f)  // portamento, in a font song only
    v.play_freq = frequency_from_float(float(v.play_freq) * std::exp2(v.glide_cents / 1200.0f));

  const int32_t step = step_for_frequency(engine, sample, v.play_freq);
  v.step = backwards ? -step : step;
}

void update_voice_gains(EngineState& engine, int voice) {
  VoiceState& v = engine.voices[voice];
  if (v.font_voice) {
    update_font_voice(engine, voice);
    return;
  }
  const ChannelState& ch = engine.channels[v.channel];
  const int32_t loudness_product = int32_t(v.velocity) * ch.volume * ch.expression;
  // Two float32 roundings: sample gain x velocity product, then x master gain.
  const float voice_gain = v.cur_sample->gain * float(loudness_product);
  const float g = voice_gain * engine.master_gain;
  const int32_t pan = v.pan_value;

  if (output_is_mono(engine) || (pan >= PAN_CENTRE_LOW && pan <= PAN_CENTRE_HIGH)) {
    v.pan_mode = PAN_CENTRE;
    v.gain_left = g * 0x1p-21f;
  } else if (pan <= PAN_LEFT_MAX) {
    v.pan_mode = PAN_LEFT;
    v.gain_left = g * 0x1p-20f;
  } else if (pan >= PAN_RIGHT_MIN) {
    v.pan_mode = PAN_RIGHT;
    v.gain_left = g * 0x1p-20f;  // one-sided modes keep their level in the left fields
  } else {
    v.pan_mode = PAN_SPREAD;
    const float t = g * 0x1p-27f;
    v.gain_right = t * float(pan);
    v.gain_left = t * float(127 - pan);
  }
}

void update_master_gain(EngineState& engine) {
  engine.master_gain = float(amplification_gain(engine));
  if (engine.song_messages.master_volume != 1.0f) engine.master_gain *= engine.song_messages.master_volume;
}

void reset_engine(EngineState& engine) {
  std::memset(engine.channels, 0, sizeof engine.channels);
  size_font_pool(engine);  // the voices emptied, the pool as the settings ask when memory allows
  reset_all_channels(engine);
  update_master_gain(engine);
  engine.notes_cut = 0;
  engine.notes_lost = 0;
  engine.song_messages.kit_fallbacks = 0;
  reset_playback_state(engine);
}
