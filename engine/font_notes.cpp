// Font voices in the engine: a note that a font preset plays takes one slot
// of the font pool per zone (font_pool.cpp); controllers reach the font
// voices through their modulators.
#include <cstring>
#include <utility>

#include "base/settings.h"
#include "engine/engine_internal.h"
#include "engine/font_voice.h"
#include "output/output.h"

namespace {

constexpr uint8_t GENERAL_MIDI_VOLUME = 100;  // what fonts were voiced at; patches start at 90


// The channel's controllers as modulator sources.
FontSources channel_sources(EngineState& engine, int channel, int key, int velocity) {
  FontSources s;
  font_sources_defaults(&s);
  const ChannelState& ch = engine.channels[channel];
  static_assert(sizeof s.cc == sizeof ch.controllers);
  std::memcpy(s.cc, ch.controllers, sizeof s.cc);
  s.key = key & 127;
  s.velocity = velocity & 127;
  s.channel_pressure = ch.channel_pressure & 127;
  s.poly_pressure = ch.key_pressure[key & 127] & 127;
  s.bend = ch.bend >= 0 && ch.bend <= 16383 ? ch.bend : 8192;
  s.bend_range = ch.bend_range;
  s.cc[7] = uint8_t(ch.volume_given ? ch.volume & 127 : GENERAL_MIDI_VOLUME);
  s.cc[10] = uint8_t(ch.pan_ctl >= 0 ? ch.pan_ctl & 127 : 64);
  s.cc[11] = uint8_t(ch.expression & 127);
  s.cc[64] = ch.sustain != 0 ? 127 : 0;
  s.bend_range_cents = bend_range_cents(ch);
  s.key_cents = key_tuning_cents(engine, channel, key);
  s.tune_cents = channel_tuning_cents(engine, channel);
  s.balance = engine.song_messages.master_balance;
  static_assert(FONT_NRPN_GENERATORS >= GEN_COUNT, "an offset for every generator");
  s.generator_offset = ch.song.generator_offset;
  return s;
}

// Whether some zone of the kit plays the key (at a soft, a middle or a full velocity).
bool kit_holds_key(const FontChoice& kit, int key) {
  FontZonePair pairs[1];
  for (int velocity : {1, 64, 127})
    if (font_matching_zones(kit.font, kit.preset, key, velocity, pairs, 1) > 0) return true;
  return false;
}

void claim_slot(EngineState& engine, int voice, const PlayEvent* event) {
  VoiceState& v = engine.voices[voice];
  v.state = VS_HELD;
  v.channel = event->channel;
  v.note = event->a;
  v.velocity = event->b;
  v.font_voice = 1;
  v.pan_mode = PAN_CENTRE;  // the stealing rule reads level_left alone
  v.level_left = 0;
  engine.player_callbacks->show_note(engine.player_callbacks->context, voice);
}

// Ends the channel's other voices of the class (an open hi-hat cut by a closed one).
void cut_exclusive_class(EngineState& engine, int channel, int32_t exclusive_class, const int* started,
                         int count) {
  for (int v = voice_slots(engine) - 1; v >= 0; v--) {
    const VoiceState& voice = engine.voices[v];
    if (!voice.font_voice || voice.channel != channel) continue;
    if (voice.state == VS_IDLE || voice.state == VS_DYING) continue;
    if (font_voice_of(engine, v).exclusive_class != exclusive_class) continue;
    bool own = false;
    for (int i = 0; i < count; i++) own = own || started[i] == v;
    if (!own) cut_voice(engine, v);
  }
}

}  // namespace

int start_font_note(EngineState& engine, const PlayEvent* event, const SoundFont* font,
                    const SfPreset* preset) {
  const int channel = event->channel;
  // A repeated key lets its earlier note go as a note-off would: it rings on
  // in its release, or while the pedal is down, under the new one.
  for (int v = voice_slots(engine) - 1; v >= 0; v--) {
    const VoiceState& voice = engine.voices[v];
    if (voice.state == VS_HELD && voice.channel == channel && voice.note == event->a)
      let_go(engine, v, channel);
  }
  // Exactly the zones' samples sound, each once: a stereo sample's other half
  // plays where a zone of its own names it (with that zone's pan), as fonts
  // are built; the link field, often zero or wrong, starts nothing. Both
  // halves start in this frame and, tuned alike, keep their phase.
  FontZonePair pairs[FONT_MAX_ZONES];
  const int count = font_matching_zones(font, preset, event->a, event->b, pairs, FONT_MAX_ZONES);
  const FontSources sources = channel_sources(engine, channel, event->a, event->b);
  const int32_t rate = output_rate(engine);

  int started[FONT_MAX_ZONES];
  int started_count = 0;
  const uint32_t note = next_font_note(engine);
  for (int i = 0; i < count; i++) {
    const int voice = take_font_slot(engine, channel, note);
    if (voice < 0) {
      engine.notes_lost++;
      break;
    }
    FontVoice& fv = font_voice_of(engine, voice);
    if (font_voice_start(&fv, font, preset, pairs[i], sources, rate) != 0) continue;
    fv.interpolation = uint8_t(engine.settings->interpolation);
    // Counted in frames rendered: a loop's turn moves the play position back.
    font_voice_align(&fv, int64_t(engine.play_position) + engine.control.frames_before);
    claim_slot(engine, voice, event);
    started[started_count++] = voice;
  }
  glide_new_voices(engine, channel, event->a, started, started_count);
  for (int i = 0; i < started_count; i++) {
    const int32_t exclusive_class = font_voice_of(engine, started[i]).exclusive_class;
    if (exclusive_class != 0) cut_exclusive_class(engine, channel, exclusive_class, started, started_count);
  }
  return started_count;
}

namespace {

// As font_for_channel_note; *standard_kit is set when a drum note the chosen
// kit lacks plays from the standard kit.
FontChoice choose_font(EngineState& engine, int channel, int key, bool* standard_kit) {
  const ChannelState& ch = engine.channels[channel];
  *standard_kit = false;
  if (channel_plays_drums(engine, channel)) {
    const FontChoice kit = soundfont_for_note(engine.banks, DRUM_SET, ch.bank, key);
    if (ch.bank == 0 || !kit.font || !kit.preset) return kit;
    // A kit whose preset the slot has not (the standard kit's came instead) or
    // whose zones lack the key.
    if (kit.preset->program != ch.bank) *standard_kit = true;
    if (kit_holds_key(kit, key)) return kit;
    const FontChoice standard = soundfont_for_note(engine.banks, DRUM_SET, 0, key);
    if (!standard.font) return kit;
    *standard_kit = true;
    return standard;
  }
  if (ch.program != -1) return soundfont_for_note(engine.banks, TONE_BANK, ch.bank, ch.program);
  return FontChoice{nullptr, nullptr};  // -1: the configuration's default patch
}

}  // namespace

FontChoice font_for_channel_note(EngineState& engine, int channel, int key) {
  bool standard_kit = false;
  return choose_font(engine, channel, key, &standard_kit);
}

bool play_font_note(EngineState& engine, const PlayEvent* event) {
  bool standard_kit = false;
  const FontChoice choice = choose_font(engine, event->channel, event->a, &standard_kit);
  if (!choice.font || !choice.preset) return false;
  if (standard_kit) engine.song_messages.kit_fallbacks++;
  start_font_note(engine, event, choice.font, choice.preset);
  return true;
}

void release_font_voice(EngineState& engine, int voice) {
  font_voice_release(&font_voice_of(engine, voice));
  engine.voices[voice].state = VS_RELEASED;
  engine.player_callbacks->show_note(engine.player_callbacks->context, voice);
}

void update_font_voice(EngineState& engine, int voice) {
  FontVoice& fv = font_voice_of(engine, voice);
  font_voice_update(&fv, channel_sources(engine, engine.voices[voice].channel, fv.key, fv.velocity));
}

namespace {

// Updates the channel's sounding font voices for which reads(voice slot, its font voice) holds.
template <typename Reads>
void update_channel_voices_if(EngineState& engine, int channel, Reads reads) {
  for (int v = voice_slots(engine) - 1; v >= 0; v--) {
    const VoiceState& voice = engine.voices[v];
    if (voice.font_voice && voice.state != VS_IDLE && voice.channel == channel &&
        reads(voice, font_voice_of(engine, v)))
      update_font_voice(engine, v);
  }
}

}  // namespace

void update_channel_font_voices(EngineState& engine, int channel) {
  update_channel_voices_if(engine, channel, [](const VoiceState&, const FontVoice&) { return true; });
}

void update_font_voices_reading_controller(EngineState& engine, int channel, int controller) {
  update_channel_voices_if(engine, channel, [controller](const VoiceState&, const FontVoice& fv) {
    return fv.reads.has_controller(controller);
  });
}

void update_font_voices_reading_channel_pressure(EngineState& engine, int channel) {
  update_channel_voices_if(engine, channel,
                           [](const VoiceState&, const FontVoice& fv) { return fv.reads.channel_pressure; });
}

void update_font_voices_reading_key_pressure(EngineState& engine, int channel, int key) {
  update_channel_voices_if(engine, channel, [key](const VoiceState& voice, const FontVoice& fv) {
    return voice.note == key && fv.reads.key_pressure;
  });
}

void update_font_voices_reading_wheel_sensitivity(EngineState& engine, int channel) {
  update_channel_voices_if(engine, channel,
                           [](const VoiceState&, const FontVoice& fv) { return fv.reads.wheel_sensitivity; });
}

namespace {

// The slots of voices just rendered: those that ended are idle, the others show their levels.
void settle_rendered_voices(EngineState& engine, const int16_t* pending, FontVoice* const* voices, int count,
                            const bool* ended) {
  for (int i = 0; i < count; i++) {
    const int voice = FONT_SLOT_BASE + pending[i];
    VoiceState& v = engine.voices[voice];
    if (ended[i]) {
      v.state = VS_IDLE;
      engine.player_callbacks->show_note(engine.player_callbacks->context, voice);
    }
    v.level_left = font_voice_level(voices[i]);
  }
}

// Up to FONT_MAX_TOGETHER of the voices add_font_voice_to_buffer put off, side by side, into out.
void render_font_voices_together(EngineState& engine, const int16_t* pending, int count, float* out) {
  FontVoice* voices[FONT_MAX_TOGETHER] = {};
  bool ended[FONT_MAX_TOGETHER];
  for (int i = 0; i < count; i++) voices[i] = &engine.font_voices[pending[i]];
  font_voices_render(voices, count, out, engine.font_pending_frames, engine.master_gain, ended);
  settle_rendered_voices(engine, pending, voices, count, ended);
}

// Some of the pending voices (font slots), FONT_MAX_TOGETHER at a time, into out.
void render_font_voices(EngineState& engine, const int16_t* pending, int count, float* out) {
  for (int first = 0; first < count; first += FONT_MAX_TOGETHER) {
    const int n = count - first < FONT_MAX_TOGETHER ? count - first : FONT_MAX_TOGETHER;
    render_font_voices_together(engine, pending + first, n, out);
  }
}

// Up to FONT_MAX_TOGETHER of the pending voices at a time into out, their sends into the buses.
void render_font_voices_sending(EngineState& engine, const int16_t* pending, int count, float* out,
                                const FontSends& sends) {
  FontVoice* voices[FONT_MAX_TOGETHER] = {};
  bool ended[FONT_MAX_TOGETHER];
  for (int first = 0; first < count; first += FONT_MAX_TOGETHER) {
    const int n = count - first < FONT_MAX_TOGETHER ? count - first : FONT_MAX_TOGETHER;
    for (int i = 0; i < n; i++) voices[i] = &engine.font_voices[pending[first + i]];
    font_voices_render_sending(voices, n, out, sends, engine.font_pending_frames, engine.master_gain, ended);
    settle_rendered_voices(engine, pending + first, voices, n, ended);
  }
}

void add_to_bus(float* __restrict bus, const float* __restrict values, int32_t count) {
  for (int32_t i = 0; i < count; i++) bus[i] += values[i];
}

bool send_alike(const FontVoiceParams& a, const FontVoiceParams& b) {
  return a.reverb_send == b.reverb_send && a.chorus_send == b.chorus_send;
}

// One way of sending: the voices (font slots) that send alike, rendered
// together into the scratch bus, which goes to the font bus and, at their
// sends, to the effects' buses; voices that send nothing go straight to the
// font bus.
void render_one_way(EngineState& engine, const int16_t* slots, int count) {
  const int32_t frames = engine.font_pending_frames;
  float* scratch = engine.effects.voice_scratch.data();
  const FontVoiceParams& first = engine.font_voices[slots[0]].params;
  const float reverb = first.reverb_send, chorus = first.chorus_send;
  if (reverb == 0.0f && chorus == 0.0f) {
    render_font_voices(engine, slots, count, engine.font_bus);
    return;
  }
  std::memset(scratch, 0, sizeof(float) * size_t(2 * frames));
  render_font_voices(engine, slots, count, scratch);
  add_to_bus(engine.font_bus, scratch, 2 * frames);
  send_to_effects(engine, scratch, frames, false, reverb, chorus);
}

// The voices (font slots) in their order, each lane's sends summed beside
// their mix into the buses that some voice sends to.
void render_sending_in_lanes(EngineState& engine, const int16_t* slots, int count) {
  const float reverb_gain = reverb_plays(engine) ? REVERB_INPUT_GAIN : 0.0f;
  const float chorus_gain = chorus_plays(engine) ? CHORUS_INPUT_GAIN : 0.0f;
  bool reverb = false, chorus = false;
  for (int i = 0; i < count; i++) {
    const FontVoiceParams& p = engine.font_voices[slots[i]].params;
    reverb = reverb || p.reverb_send * reverb_gain != 0.0f;
    chorus = chorus || p.chorus_send * chorus_gain != 0.0f;
  }
  if (!reverb && !chorus) {
    render_font_voices(engine, slots, count, engine.font_bus);
    return;
  }
  float *reverb_bus, *chorus_bus;
  open_effect_sends(engine, &reverb_bus, &chorus_bus);
  const FontSends sends{reverb ? reverb_bus : nullptr, chorus ? chorus_bus : nullptr, reverb_gain, chorus_gain};
  render_font_voices_sending(engine, slots, count, engine.font_bus, sends);
}

// A way of sending with this many voices renders on its own (its pass over
// the lanes well filled, its mix sent whole); fewer join the others of their
// size in one pass that sums each lane's sends beside the mix, which costs
// about as much as the mix again but saves a pass a way.
constexpr int FONT_SEND_WAY_ALONE = 10;

// The pending list is reordered so that voices sending alike are together;
// the ways of many voices go one by one, the others together.
void render_with_sends(EngineState& engine) {
  int16_t* pending = engine.font_pending;
  const int count = engine.font_pending_count;
  int16_t few[MAX_FONT_VOICES];
  int few_count = 0, few_ways = 0, few_start = 0;
  for (int start = 0; start < count;) {
    const FontVoiceParams& first = engine.font_voices[pending[start]].params;
    int end = start + 1;
    for (int j = end; j < count; j++)
      if (send_alike(engine.font_voices[pending[j]].params, first)) std::swap(pending[j], pending[end++]);
    if (end - start >= FONT_SEND_WAY_ALONE) {
      render_one_way(engine, pending + start, end - start);
    } else {
      few_start = few_count;
      for (int i = start; i < end; i++) few[few_count++] = pending[i];
      few_ways++;
    }
    start = end;
  }
  if (few_ways == 1)
    render_one_way(engine, few + few_start, few_count);
  else if (few_ways > 1)
    render_sending_in_lanes(engine, few, few_count);
}

// The voices add_font_voice_to_buffer put off (font slots, in slot order).
void render_pending_font_voices(EngineState& engine) {
  if (effects_take_sends(engine)) {
    render_with_sends(engine);
  } else {
    render_font_voices(engine, engine.font_pending, engine.font_pending_count, engine.font_bus);
  }
  engine.font_pending_count = 0;
}

// A voice of a mono output, with its sends.
int render_mono_voice(EngineState& engine, FontVoice* fv, int32_t count) {
  const float reverb = fv->params.reverb_send, chorus = fv->params.chorus_send;
  if (!effects_take_sends(engine) || (reverb == 0.0f && chorus == 0.0f))
    return font_voice_render(fv, engine.font_bus, count, true, engine.master_gain);
  float* scratch = engine.effects.voice_scratch.data();
  std::memset(scratch, 0, sizeof(float) * size_t(count));
  const int ended = font_voice_render(fv, scratch, count, true, engine.master_gain);
  add_to_bus(engine.font_bus, scratch, count);
  send_to_effects(engine, scratch, count, true, reverb, chorus);
  return ended;
}

}  // namespace

void add_font_voice_to_buffer(EngineState& engine, int32_t*, int voice, int32_t count) {
  VoiceState& v = engine.voices[voice];
  FontVoice& fv = font_voice_of(engine, voice);
  if (count > BLOCK_FRAMES) count = BLOCK_FRAMES;
  const bool mono = output_is_mono(engine);
  const int32_t values = count * (mono ? 1 : 2);
  if (values > engine.font_bus_values) engine.font_bus_values = values;
  if (v.state == VS_DYING) {
    font_voice_fade_out(&fv, engine.font_bus, count < FADE_SAMPLES ? count : FADE_SAMPLES, mono,
                        engine.master_gain);
    v.state = VS_IDLE;  // the cut was shown already
    v.level_left = 0;
    return;
  }
  if (!mono) {  // rendered with the others at the flush
    engine.font_pending[engine.font_pending_count++] = int16_t(voice - FONT_SLOT_BASE);
    engine.font_pending_frames = count;
    return;
  }
  if (render_mono_voice(engine, &fv, count)) {
    v.state = VS_IDLE;
    engine.player_callbacks->show_note(engine.player_callbacks->context, voice);
  }
  v.level_left = font_voice_level(&fv);
}

void flush_font_bus(EngineState& engine, int32_t* buffer, int32_t count) {
  render_pending_font_voices(engine);
  // The effects' returns join the voices here, while they ring.
  const int32_t returned = run_effects(engine, engine.font_bus, count, output_is_mono(engine));
  if (returned > engine.font_bus_values) engine.font_bus_values = returned;
  if (engine.font_bus_values == 0) return;  // no font voice in this block: the block as it was
  font_bus_to_block(engine.font_bus, buffer, engine.font_bus_values);
  engine.font_bus_values = 0;
}
