// Stems: each channel's share of the mix, from the same render. Patch voices
// add integers, so a voice mixed into its channel's bus and the buses then
// added into the block give the block the plain render gives. Font voices
// sum in floats, where the grouping changes the rounding: the block keeps
// its font share as rendered, every channel's font voices are rendered
// again from copies of their states into that channel's own bus, and what
// the channels' shares miss of the block's (a unit or two of the 2^28 scale
// now and then) goes to the channel that is loudest there. The buses then
// add up to the block exactly, and the voices themselves advance once.
//
// The send effects are linear: each channel that sounds has its own reverb
// and chorus (an EffectsShare, made when the song is prepared) fed by its
// voices' sends, whose return joins the channel's float bus, so the same
// rule gives the shares' rounding (and whatever a share's quiet input took
// for silence) to the loudest channel. The limiter's gain on the mix is
// taken value by value (the limited over the unlimited value, its soft clip
// included) and applied to every channel's bus, the rounding again to the
// loudest channel: the stems add up to the limited mix.
//
// By track, a stem is a track of the file instead of a channel: a note-on
// gives the voices it starts its track's stem, and everything above holds
// for the tracks as it does for the channels.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/message.h"
#include "base/settings.h"
#include "engine/engine_internal.h"
#include "instruments/soundfont.h"

struct StemBuses {
  int32_t block[STEM_BUSES][BLOCK_FRAMES * 2];  // the block being mixed, per channel
  float font_bus[STEM_BUSES][BLOCK_FRAMES * 2];  // a run's font voices, per channel
  int32_t font_share[STEM_BUSES][BLOCK_FRAMES * 2];
  int32_t font_block[BLOCK_FRAMES * 2];  // the run's font voices as the block takes them
  // By font slot, for the largest pool: the pending font voices as they stood
  // before the run, and the same for the labelled ones rendered one by one.
  FontVoice copies[MAX_FONT_VOICES];
  FontVoice alone[MAX_FONT_VOICES];  // a labelled dying or mono voice before the run
  int32_t voice_values[BLOCK_FRAMES * 2];  // a labelled or sending patch voice's own values
  float voice_floats[BLOCK_FRAMES * 2];    // a labelled font voice's own values
  float send_floats[BLOCK_FRAMES * 2];     // a group of voices on their way to a share of the effects
  int32_t unlimited[BLOCK_FRAMES * 2];     // the block before the limiter
  EffectsShare* effects[STEM_BUSES];    // each channel's share of the effects, null: none made
  int16_t run_slots[MAX_FONT_VOICES];  // the run's labelled stereo font voices' slots
  int32_t run_slot_count;
  uint32_t font_channels;          // channels with a font voice or an effects' return in this run
  uint32_t written;                // channels written since the block began: the others hold 0
  uint32_t sounded;                // channels that had a value other than 0
  StemSink sink;                   // sink.block null: none
  bool split_effects;              // each channel gets its share of the effects (not for labels alone)
  bool buses_wanted;               // the stems are wanted, not only the labels' watch of the voices
  bool by_track;                   // stems are tracks, not channels
  uint8_t voice_stem[FONT_SLOT_BASE + MAX_FONT_VOICES];  // by track: the stem of each voice slot
};

namespace {

// The stem a voice plays into: its channel, or the track its note-on came from.
inline int stem_of(const StemBuses& stems, const VoiceState& v, int voice) {
  return stems.by_track ? stems.voice_stem[voice] : v.channel & (STEM_CHANNELS - 1);
}

inline int32_t add_saturating(int32_t a, int32_t b) {
  const int64_t sum = int64_t(a) + int64_t(b);
  return sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : int32_t(sum);
}

// A font voice's share for its channel: a dying or mono voice is rendered at
// once into the engine's bus, so its copy is rendered into the channel's now;
// a stereo voice waits for the flush, so its state is kept for it.
void mix_font_voice_in_stem(EngineState& engine, StemBuses& stems, int voice, int32_t count) {
  VoiceState& v = engine.voices[voice];
  const int channel = stem_of(stems, v, voice);
  const bool mono = output_is_mono(engine);
  const int slot = voice - FONT_SLOT_BASE;
  FontVoice& copy = stems.copies[slot];
  const bool labelled = voice_is_labelled(engine, voice);
  if (stems.buses_wanted) copy = font_voice_of(engine, voice);
  const bool dying = v.state == VS_DYING;
  if (labelled && dying) label_voice_settled(engine, voice);
  if (labelled && (dying || mono)) stems.alone[slot] = font_voice_of(engine, voice);
  if (labelled && !dying && !mono) {  // its run, from the state it has before it
    label_font_run(engine, voice, font_voice_of(engine, voice), count < BLOCK_FRAMES ? count : BLOCK_FRAMES);
    stems.run_slots[stems.run_slot_count++] = int16_t(slot);
  }
  if (stems.buses_wanted) stems.font_channels |= 1u << channel;
  add_voice_to_buffer(engine, nullptr, voice, count);
  if (count > BLOCK_FRAMES) count = BLOCK_FRAMES;
  if (!dying && !mono) return;  // rendered at the flush
  const int32_t frames = dying ? (count < FADE_SAMPLES ? count : FADE_SAMPLES) : count;
  if (!stems.buses_wanted && !labelled) return;
  const auto render = [&](FontVoice* which, float* bus) {
    if (dying) {
      font_voice_fade_out(which, bus, frames, mono, engine.master_gain);
    } else {
      font_voice_render(which, bus, frames, mono, engine.master_gain);
    }
  };
  EffectsShare* share = stems.effects[channel];
  const float reverb = copy.params.reverb_send, chorus = copy.params.chorus_send;
  if (!stems.buses_wanted) {
    // The labels alone: no channel's bus.
  } else if (!dying && share && effects_take_sends(engine) && (reverb != 0.0f || chorus != 0.0f)) {
    std::memset(stems.send_floats, 0, sizeof(float) * size_t(frames));
    render(&copy, stems.send_floats);
    for (int32_t k = 0; k < frames; k++) stems.font_bus[channel][k] += stems.send_floats[k];
    send_to_share(engine, share, stems.send_floats, frames, true, reverb, chorus);
  } else {
    render(&copy, stems.font_bus[channel]);
  }
  if (!labelled) return;
  std::memset(stems.voice_floats, 0, sizeof(float) * size_t(frames * (mono ? 1 : 2)));
  render(&stems.alone[slot], stems.voice_floats);
  label_voice_floats(engine, voice, stems.voice_floats, frames);
}

// The labelled voices of the run that ended in it: what their runs held back.
void settle_ended_voices(EngineState& engine, StemBuses& stems) {
  for (int i = 0; i < stems.run_slot_count; i++) {
    const int voice = FONT_SLOT_BASE + stems.run_slots[i];
    if (engine.voices[voice].state == VS_IDLE) label_voice_settled(engine, voice);
  }
  stems.run_slot_count = 0;
}

bool send_alike(const FontVoiceParams& a, const FontVoiceParams& b) {
  return a.reverb_send == b.reverb_send && a.chorus_send == b.chorus_send;
}

// Up to FONT_MAX_TOGETHER copies at a time into out.
void render_copies(EngineState& engine, FontVoice** copies, int count, float* out) {
  bool ended[FONT_MAX_TOGETHER];
  for (int first = 0; first < count; first += FONT_MAX_TOGETHER) {
    const int n = count - first < FONT_MAX_TOGETHER ? count - first : FONT_MAX_TOGETHER;
    font_voices_render(copies + first, n, out, engine.font_pending_frames, engine.master_gain, ended);
  }
}

// One channel's pending copies into its bus: those that send alike together
// into a scratch bus that joins the channel's bus and goes to its share of
// the effects at their sends, as the plain render sends them.
void render_channel_copies(EngineState& engine, StemBuses& stems, int channel, FontVoice** copies, int count) {
  EffectsShare* share = stems.effects[channel];
  if (!share || !effects_take_sends(engine)) {
    render_copies(engine, copies, count, stems.font_bus[channel]);
    return;
  }
  const int32_t values = 2 * engine.font_pending_frames;
  for (int start = 0; start < count;) {
    const FontVoiceParams& first = copies[start]->params;
    int end = start + 1;
    for (int j = end; j < count; j++)
      if (send_alike(copies[j]->params, first)) std::swap(copies[j], copies[end++]);
    const float reverb = first.reverb_send, chorus = first.chorus_send;
    if (reverb == 0.0f && chorus == 0.0f) {
      render_copies(engine, copies + start, end - start, stems.font_bus[channel]);
    } else {
      std::memset(stems.send_floats, 0, sizeof(float) * size_t(values));
      render_copies(engine, copies + start, end - start, stems.send_floats);
      for (int32_t k = 0; k < values; k++) stems.font_bus[channel][k] += stems.send_floats[k];
      send_to_share(engine, share, stems.send_floats, engine.font_pending_frames, false, reverb, chorus);
    }
    start = end;
  }
}

// Renders each channel's pending font voices from their copies into its bus.
void render_pending_copies(EngineState& engine, StemBuses& stems) {
  FontVoice* group[MAX_FONT_VOICES];
  for (int channel = 0; channel < STEM_BUSES; channel++) {
    if (!(stems.font_channels >> channel & 1u)) continue;
    int n = 0;
    for (int i = 0; i < engine.font_pending_count; i++) {
      const int slot = engine.font_pending[i];
      const int voice = FONT_SLOT_BASE + slot;
      if (stem_of(stems, engine.voices[voice], voice) == channel)
        group[n++] = &stems.copies[slot];
    }
    if (n > 0) render_channel_copies(engine, stems, channel, group, n);
  }
}

bool all_zero(const int32_t* values, int32_t count) {
  for (int32_t k = 0; k < count; k++)
    if (values[k] != 0) return false;
  return true;
}

// Where the engine's effects' return goes while no share returned (the
// shares' quiet input was silence to them, not to the engine's): a channel
// that has a share, else channel 1.
int wet_fallback_channel(const StemBuses& stems) {
  for (int channel = 0; channel < STEM_BUSES; channel++)
    if (stems.effects[channel]) return channel;
  return 0;
}

// Each channel's share of the effects returns into its bus; a channel that
// returned something takes part in this run's font shares.
void run_effect_shares(EngineState& engine, StemBuses& stems, int32_t count) {
  for (int channel = 0; channel < STEM_BUSES; channel++) {
    EffectsShare* share = stems.effects[channel];
    if (share && run_effects_share(engine, share, stems.font_bus[channel], count, output_is_mono(engine)) > 0)
      stems.font_channels |= 1u << channel;
  }
}

// The channel whose share is largest at value k.
int loudest_font_channel(const StemBuses& stems, int32_t k) {
  int best = -1;
  int64_t best_size = -1;
  for (int channel = 0; channel < STEM_BUSES; channel++) {
    if (!(stems.font_channels >> channel & 1u)) continue;
    const int64_t size = std::llabs(int64_t(stems.font_share[channel][k]));
    if (size > best_size) best = channel, best_size = size;
  }
  return best;
}

// The run's font voices and the effects' returns: into the block as the
// plain render adds them, and split by channel into the buses at offset so
// that the shares add up to it.
void flush_font_stems(EngineState& engine, StemBuses& stems, int32_t* buffer, int32_t offset, int32_t count) {
  if (stems.buses_wanted) render_pending_copies(engine, stems);
  const int32_t values = count * values_per_output_frame(engine);
  std::memset(stems.font_block, 0, sizeof(int32_t) * size_t(values));
  flush_font_bus(engine, stems.font_block, count);
  if (engine.labels) settle_ended_voices(engine, stems);
  if (!stems.buses_wanted) {  // the labels alone: the block as the plain render adds it up
    for (int32_t k = 0; k < values; k++) buffer[k] = add_saturating(buffer[k], stems.font_block[k]);
    return;
  }
  run_effect_shares(engine, stems, count);
  if (stems.font_channels == 0) {
    if (all_zero(stems.font_block, values)) return;  // the block as it was
    stems.font_channels = 1u << wet_fallback_channel(stems);
  }
  for (int channel = 0; channel < STEM_BUSES; channel++) {
    if (!(stems.font_channels >> channel & 1u)) continue;
    std::memset(stems.font_share[channel], 0, sizeof(int32_t) * size_t(values));
    font_bus_to_block(stems.font_bus[channel], stems.font_share[channel], values);
  }
  for (int32_t k = 0; k < values; k++) {
    int64_t shares = 0;
    for (int channel = 0; channel < STEM_BUSES; channel++)
      if (stems.font_channels >> channel & 1u) shares += stems.font_share[channel][k];
    const int64_t missing = int64_t(stems.font_block[k]) - shares;
    if (missing != 0) stems.font_share[loudest_font_channel(stems, k)][k] += int32_t(missing);
    buffer[k] = add_saturating(buffer[k], stems.font_block[k]);
  }
  for (int channel = 0; channel < STEM_BUSES; channel++) {
    if (!(stems.font_channels >> channel & 1u)) continue;
    int32_t* bus = stems.block[channel] + offset;
    for (int32_t k = 0; k < values; k++) bus[k] += stems.font_share[channel][k];
  }
}

// A new block begins where the last one was handed over: the buses written
// in it go back to 0, so that a run only touches the channels it sounds.
void start_block(StemBuses& stems) {
  for (int channel = 0; channel < STEM_BUSES; channel++)
    if (stems.written >> channel & 1u) std::memset(stems.block[channel], 0, sizeof stems.block[channel]);
  stems.written = 0;
}

}  // namespace

void render_run_in_stems(EngineState& engine, int32_t* buffer, int32_t count) {
  StemBuses& stems = *engine.stems;
  const int32_t values = count * values_per_output_frame(engine);
  const int32_t offset = int32_t(buffer - engine.mix_buffer);
  if (offset == 0) start_block(stems);
  std::memset(buffer, 0, sizeof(int32_t) * size_t(values));
  stems.font_channels = 0;
  uint32_t patch_channels = 0;
  const int limit = voice_slots(engine);
  for (int voice = 0; voice < limit; voice++) {
    const VoiceState& v = engine.voices[voice];
    if (v.state == VS_IDLE) continue;
    const int channel = stem_of(stems, v, voice);
    if (v.font_voice) {
      mix_font_voice_in_stem(engine, stems, voice, count);
      continue;
    }
    patch_channels |= 1u << channel;
    float reverb = 0.0f, chorus = 0.0f;
    const bool sends = stems.effects[channel] && patch_voice_sends(engine, v.channel, &reverb, &chorus);
    if (!sends && !voice_is_labelled(engine, voice)) {
      add_voice_to_buffer(engine, stems.block[channel] + offset, voice, count);
      continue;
    }
    // The voice's own values: for its label, and as floats for its channel's share of the effects.
    std::memset(stems.voice_values, 0, sizeof(int32_t) * size_t(values));
    add_voice_to_buffer(engine, stems.voice_values, voice, count);
    if (voice_is_labelled(engine, voice)) label_voice_values(engine, voice, stems.voice_values, count);
    int32_t* bus = stems.block[channel] + offset;
    for (int32_t k = 0; k < values; k++) bus[k] += stems.voice_values[k];
    if (!sends) continue;
    for (int32_t k = 0; k < values; k++) stems.send_floats[k] = float(stems.voice_values[k]);
    send_to_share(engine, stems.effects[channel], stems.send_floats, count, output_is_mono(engine), reverb, chorus);
  }
  for (int channel = 0; channel < STEM_BUSES; channel++) {
    if (!(patch_channels >> channel & 1u)) continue;
    const int32_t* bus = stems.block[channel] + offset;
    for (int32_t k = 0; k < values; k++) buffer[k] = add_saturating(buffer[k], bus[k]);
  }
  flush_font_stems(engine, stems, buffer, offset, count);
  const uint32_t touched = patch_channels | stems.font_channels;
  stems.written |= touched;
  for (int channel = 0; channel < STEM_BUSES; channel++) {
    if ((stems.sounded >> channel & 1u) || !(touched >> channel & 1u)) continue;
    const int32_t* bus = stems.block[channel] + offset;
    for (int32_t k = 0; k < values; k++)
      if (bus[k] != 0) {
        stems.sounded |= 1u << channel;
        break;
      }
  }
}

void stems_block_written(EngineState& engine, int32_t frames) {
  StemBuses& stems = *engine.stems;
  if (!stems.sink.block) return;
  const int32_t* blocks[STEM_BUSES];
  for (int channel = 0; channel < STEM_BUSES; channel++) blocks[channel] = stems.block[channel];
  stems.sink.block(stems.sink.context, blocks, stems.sounded, frames);
}

namespace {

void free_effect_shares(StemBuses& stems) {
  for (EffectsShare*& share : stems.effects) {
    delete share;
    share = nullptr;
  }
}

// Whether the song may send to the effects (the settings, and for the
// automatic setting whether fonts play).
bool song_may_send(const EngineState& engine) {
  const Settings& settings = *engine.settings;
  const bool auto_on = soundfonts_in_use(engine.banks);
  const auto may = [&](int setting) { return setting == 1 || (setting == EFFECT_AUTO && auto_on); };
  return may(settings.reverb) || may(settings.chorus);
}

// The stem of a note-on of the play list: its channel, or its track.
int stem_of_event(const EngineState& engine, const StemBuses& stems, const PlayEvent* event) {
  if (!stems.by_track) return event->channel & (STEM_CHANNELS - 1);
  const int track = play_event_track(engine, event);
  return track < 0 ? 0 : track < STEM_BUSES ? track : STEM_BUSES - 1;
}

// The stems with a note-on in the play list.
uint32_t stems_with_notes(const EngineState& engine, const StemBuses& stems) {
  uint32_t with_notes = 0;
  for (const PlayEvent* event = engine.event_list; event && event->type != PE_END; event++)
    if (event->type == PE_NOTE_ON && event->b != 0) with_notes |= 1u << stem_of_event(engine, stems, event);
  return with_notes;
}

// The limited value over the unlimited one, applied to each channel's
// value; what the rounding leaves goes to the loudest channel.
void limit_value(StemBuses& stems, int32_t k, int32_t limited) {
  const double gain = double(limited) / double(stems.unlimited[k]);
  int64_t sum = 0;
  int loudest = 0;
  int64_t loudest_size = -1;
  for (int channel = 0; channel < STEM_BUSES; channel++) {
    if (!(stems.written >> channel & 1u)) continue;
    int32_t& value = stems.block[channel][k];
    value = int32_t(std::llrint(double(value) * gain));
    sum += value;
    const int64_t size = std::llabs(int64_t(value));
    if (size > loudest_size) loudest = channel, loudest_size = size;
  }
  stems.block[loudest][k] = int32_t(int64_t(stems.block[loudest][k]) + (int64_t(limited) - sum));
}

}  // namespace

void limit_block_with_stems(EngineState& engine, int32_t from, int32_t frames) {
  StemBuses& stems = *engine.stems;
  const int32_t per_frame = values_per_output_frame(engine);
  const int32_t first = from * per_frame, end = (from + frames) * per_frame;
  int32_t* mix = engine.mix_buffer;
  std::memcpy(stems.unlimited + first, mix + first, sizeof(int32_t) * size_t(end - first));
  limit_block(engine, mix + first, frames);
  for (int32_t k = first; k < end; k++)
    if (mix[k] != stems.unlimited[k]) limit_value(stems, k, mix[k]);
}

int prepare_stems(EngineState& engine) {
  StemBuses& stems = *engine.stems;
  if (!stems.split_effects || !song_may_send(engine)) return 0;
  const uint32_t channels = stems_with_notes(engine, stems);
  int result = 0;
  for (int channel = 0; channel < STEM_BUSES; channel++) {
    if (!(channels >> channel & 1u) || stems.effects[channel]) continue;
    stems.effects[channel] = new (std::nothrow) EffectsShare{};
    if (!stems.effects[channel]) result = -1;
  }
  reset_stem_effects(engine);
  return result;
}

void reset_stem_effects(EngineState& engine) {
  for (EffectsShare* share : engine.stems->effects)
    if (share) reset_effects_share(engine, share);
}

int set_engine_stems(EngineState& engine, bool on, const StemSink* sink) {
  if (!on) {
    if (engine.stems) free_effect_shares(*engine.stems);
    delete engine.stems;
    engine.stems = nullptr;
    return 0;
  }
  if (!engine.stems) engine.stems = new (std::nothrow) StemBuses{};
  if (!engine.stems) return -1;
  engine.stems->sounded = 0;
  engine.stems->written = ~0u;  // whatever a song before left goes
  engine.stems->sink = sink ? *sink : StemSink{nullptr, nullptr};
  engine.stems->split_effects = true;
  engine.stems->buses_wanted = true;
  return 0;
}

void set_stems_by_track(EngineState& engine, bool on) {
  if (engine.stems) engine.stems->by_track = on;
}

bool stems_by_track(const EngineState& engine) { return engine.stems && engine.stems->by_track; }

int play_event_track(const EngineState& engine, const PlayEvent* event) {
  const SongTiming& timing = last_song_timing(engine.reader);
  if (!timing.tracks || !engine.event_list) return -1;
  const auto listed = [&](const PlayEvent* e) { return e && e >= engine.event_list && e < engine.event_list + timing.events; };
  // The song's control applies a copy of the event at the cursor (transposed, say).
  if (!listed(event)) event = engine.event_cursor;
  return listed(event) ? timing.tracks[event - engine.event_list] : -1;
}

void apply_event_in_track_stems(EngineState& engine, const PlayEvent* event) {
  StemBuses& stems = *engine.stems;
  const int channel = event->channel & (MIDI_CHANNELS - 1);
  // Which voices the note-on starts: the patch voices held on its key that
  // were not before, and the font voices of the font note it numbers.
  bool held_before[VOICE_COUNT];
  for (int v = 0; v < VOICE_COUNT; v++) {
    const VoiceState& voice = engine.voices[v];
    held_before[v] = voice.state == VS_HELD && voice.channel == channel && voice.note == event->a;
  }
  const uint32_t font_notes = engine.font_pool.notes;
  const uint8_t stem = uint8_t(stem_of_event(engine, stems, event));
  stems.by_track = false;  // the plain event, then which voices it started
  apply_play_event(engine, event);
  stems.by_track = true;
  for (int v = 0; v < VOICE_COUNT; v++) {
    const VoiceState& voice = engine.voices[v];
    if (!held_before[v] && voice.state == VS_HELD && voice.channel == channel && voice.note == event->a)
      stems.voice_stem[v] = stem;
  }
  if (engine.font_pool.notes == font_notes) return;
  for (int slot = 0; slot < engine.font_pool.used; slot++)
    if (engine.font_pool.note_of[slot] == engine.font_pool.notes &&
        engine.voices[FONT_SLOT_BASE + slot].state != VS_IDLE)
      stems.voice_stem[FONT_SLOT_BASE + slot] = stem;
}

void stems_for_labels_alone(EngineState& engine) {
  if (engine.stems) engine.stems->split_effects = engine.stems->buses_wanted = false;
}

const int32_t* engine_stem_block(const EngineState& engine, int channel) {
  if (!engine.stems || channel < 0 || channel >= STEM_BUSES) return nullptr;
  return engine.stems->block[channel];
}

uint32_t engine_stems_sounded(const EngineState& engine) { return engine.stems ? engine.stems->sounded : 0; }
