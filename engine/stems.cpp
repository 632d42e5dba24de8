// Stems: each channel's share of the mix, from the same render. Patch voices
// add integers, so a voice mixed into its channel's bus and the buses then
// added into the block give the block the plain render gives. Font voices
// sum in floats, where the grouping changes the rounding: the block keeps
// its font share as rendered, every channel's font voices are rendered
// again from copies of their states into that channel's own bus, and what
// the channels' shares miss of the block's (a unit or two of the 2^28 scale
// now and then) goes to the channel that is loudest there. The buses then
// add up to the block exactly, and the voices themselves advance once.
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/message.h"
#include "base/settings.h"
#include "engine/engine_internal.h"

struct StemBuses {
  int32_t block[STEM_CHANNELS][BLOCK_FRAMES * 2];  // the block being mixed, per channel
  float font_bus[STEM_CHANNELS][BLOCK_FRAMES * 2];  // a run's font voices, per channel
  int32_t font_share[STEM_CHANNELS][BLOCK_FRAMES * 2];
  int32_t font_block[BLOCK_FRAMES * 2];  // the run's font voices as the block takes them
  // By font slot, for the largest pool: the pending font voices as they stood
  // before the run, and the same for the labelled ones rendered one by one.
  FontVoice copies[MAX_FONT_VOICES];
  FontVoice alone[MAX_FONT_VOICES];
  int32_t voice_values[BLOCK_FRAMES * 2];  // a labelled patch voice's own values
  float voice_floats[BLOCK_FRAMES * 2];    // a labelled font voice's own values
  uint32_t font_channels;          // channels with a font voice in this run
  uint32_t written;                // channels written since the block began: the others hold 0
  uint32_t sounded;                // channels that had a value other than 0
  StemSink sink;                   // sink.block null: none
};

namespace {

inline int32_t add_saturating(int32_t a, int32_t b) {
  const int64_t sum = int64_t(a) + int64_t(b);
  return sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : int32_t(sum);
}

// A font voice's share for its channel: a dying or mono voice is rendered at
// once into the engine's bus, so its copy is rendered into the channel's now;
// a stereo voice waits for the flush, so its state is kept for it.
void mix_font_voice_in_stem(EngineState& engine, StemBuses& stems, int voice, int32_t count) {
  VoiceState& v = engine.voices[voice];
  const int channel = v.channel & (STEM_CHANNELS - 1);
  const bool mono = output_is_mono(engine);
  const int slot = voice - FONT_SLOT_BASE;
  FontVoice& copy = stems.copies[slot];
  copy = font_voice_of(engine, voice);
  const bool labelled = voice_is_labelled(engine, voice);
  if (labelled) stems.alone[slot] = copy;
  const bool dying = v.state == VS_DYING;
  stems.font_channels |= 1u << channel;
  add_voice_to_buffer(engine, nullptr, voice, count);
  if (count > BLOCK_FRAMES) count = BLOCK_FRAMES;
  if (!dying && !mono) return;  // rendered at the flush
  const int32_t frames = dying ? (count < FADE_SAMPLES ? count : FADE_SAMPLES) : count;
  const auto render = [&](FontVoice* which, float* bus) {
    if (dying) {
      font_voice_fade_out(which, bus, frames, mono, engine.master_gain);
    } else {
      font_voice_render(which, bus, frames, mono, engine.master_gain);
    }
  };
  render(&copy, stems.font_bus[channel]);
  if (!labelled) return;
  std::memset(stems.voice_floats, 0, sizeof(float) * size_t(frames * (mono ? 1 : 2)));
  render(&stems.alone[slot], stems.voice_floats);
  label_voice_floats(engine, voice, stems.voice_floats, frames);
}

// The labelled pending voices one by one, for their own first and last values.
void label_pending_voices(EngineState& engine, StemBuses& stems) {
  bool ended = false;
  for (int i = 0; i < engine.font_pending_count; i++) {
    const int slot = engine.font_pending[i];
    const int voice = FONT_SLOT_BASE + slot;
    if (!voice_is_labelled(engine, voice)) continue;
    FontVoice* alone = &stems.alone[slot];
    std::memset(stems.voice_floats, 0, sizeof(float) * size_t(engine.font_pending_frames * 2));
    font_voices_render(&alone, 1, stems.voice_floats, engine.font_pending_frames, engine.master_gain, &ended);
    label_voice_floats(engine, voice, stems.voice_floats, engine.font_pending_frames);
  }
}

// Renders each channel's pending font voices from their copies into its bus,
// as many together at a time as the plain render takes.
void render_pending_copies(EngineState& engine, StemBuses& stems) {
  FontVoice* group[FONT_MAX_TOGETHER];
  bool ended[FONT_MAX_TOGETHER];
  for (int channel = 0; channel < STEM_CHANNELS; channel++) {
    int n = 0;
    for (int i = 0; i < engine.font_pending_count; i++) {
      const int slot = engine.font_pending[i];
      if ((engine.voices[FONT_SLOT_BASE + slot].channel & (STEM_CHANNELS - 1)) != channel) continue;
      group[n++] = &stems.copies[slot];
      if (n == FONT_MAX_TOGETHER) {
        font_voices_render(group, n, stems.font_bus[channel], engine.font_pending_frames, engine.master_gain,
                           ended);
        n = 0;
      }
    }
    if (n > 0)
      font_voices_render(group, n, stems.font_bus[channel], engine.font_pending_frames, engine.master_gain, ended);
  }
}

// The channel whose share is largest at value k.
int loudest_font_channel(const StemBuses& stems, int32_t k) {
  int best = -1;
  int64_t best_size = -1;
  for (int channel = 0; channel < STEM_CHANNELS; channel++) {
    if (!(stems.font_channels >> channel & 1u)) continue;
    const int64_t size = std::llabs(int64_t(stems.font_share[channel][k]));
    if (size > best_size) best = channel, best_size = size;
  }
  return best;
}

// The run's font voices: into the block as the plain render adds them, and
// split by channel into the buses at offset so that the shares add up to it.
void flush_font_stems(EngineState& engine, StemBuses& stems, int32_t* buffer, int32_t offset) {
  render_pending_copies(engine, stems);
  if (engine.labels) label_pending_voices(engine, stems);
  const int32_t values = engine.font_bus_values;
  std::memset(stems.font_block, 0, sizeof(int32_t) * size_t(values));
  flush_font_bus(engine, stems.font_block, 0);
  if (values == 0 || stems.font_channels == 0) return;
  for (int channel = 0; channel < STEM_CHANNELS; channel++) {
    if (!(stems.font_channels >> channel & 1u)) continue;
    std::memset(stems.font_share[channel], 0, sizeof(int32_t) * size_t(values));
    font_bus_to_block(stems.font_bus[channel], stems.font_share[channel], values);
  }
  for (int32_t k = 0; k < values; k++) {
    int64_t shares = 0;
    for (int channel = 0; channel < STEM_CHANNELS; channel++)
      if (stems.font_channels >> channel & 1u) shares += stems.font_share[channel][k];
    const int64_t missing = int64_t(stems.font_block[k]) - shares;
    if (missing != 0) stems.font_share[loudest_font_channel(stems, k)][k] += int32_t(missing);
    buffer[k] = add_saturating(buffer[k], stems.font_block[k]);
  }
  for (int channel = 0; channel < STEM_CHANNELS; channel++) {
    if (!(stems.font_channels >> channel & 1u)) continue;
    int32_t* bus = stems.block[channel] + offset;
    for (int32_t k = 0; k < values; k++) bus[k] += stems.font_share[channel][k];
  }
}

// A new block begins where the last one was handed over: the buses written
// in it go back to 0, so that a run only touches the channels it sounds.
void start_block(StemBuses& stems) {
  for (int channel = 0; channel < STEM_CHANNELS; channel++)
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
    const int channel = v.channel & (STEM_CHANNELS - 1);
    if (v.font_voice) {
      mix_font_voice_in_stem(engine, stems, voice, count);
      continue;
    }
    patch_channels |= 1u << channel;
    if (voice_is_labelled(engine, voice)) {
      std::memset(stems.voice_values, 0, sizeof(int32_t) * size_t(values));
      add_voice_to_buffer(engine, stems.voice_values, voice, count);
      label_voice_values(engine, voice, stems.voice_values, count);
      int32_t* bus = stems.block[channel] + offset;
      for (int32_t k = 0; k < values; k++) bus[k] += stems.voice_values[k];
    } else {
      add_voice_to_buffer(engine, stems.block[channel] + offset, voice, count);
    }
  }
  for (int channel = 0; channel < STEM_CHANNELS; channel++) {
    if (!(patch_channels >> channel & 1u)) continue;
    const int32_t* bus = stems.block[channel] + offset;
    for (int32_t k = 0; k < values; k++) buffer[k] = add_saturating(buffer[k], bus[k]);
  }
  flush_font_stems(engine, stems, buffer, offset);
  const uint32_t touched = patch_channels | stems.font_channels;
  stems.written |= touched;
  for (int channel = 0; channel < STEM_CHANNELS; channel++) {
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
  const int32_t* blocks[STEM_CHANNELS];
  for (int channel = 0; channel < STEM_CHANNELS; channel++) blocks[channel] = stems.block[channel];
  stems.sink.block(stems.sink.context, blocks, stems.sounded, frames);
}

int set_engine_stems(EngineState& engine, bool on, const StemSink* sink) {
  if (!on) {
    delete engine.stems;
    engine.stems = nullptr;
    return 0;
  }
  if (!engine.stems) engine.stems = new (std::nothrow) StemBuses{};
  if (!engine.stems) return -1;
  const Settings& settings = *engine.settings;
  if (settings.reverb == 1 || settings.chorus == 1 || settings.limiter == 1)
    message(engine.messages, MSG_WARNING, LVL_NORMAL,
            "Stems and labels are rendered without the reverb, chorus and limiter");
  engine.stems->sounded = 0;
  engine.stems->written = (1u << STEM_CHANNELS) - 1;  // whatever a song before left goes
  engine.stems->sink = sink ? *sink : StemSink{nullptr, nullptr};
  return 0;
}

const int32_t* engine_stem_block(const EngineState& engine, int channel) {
  if (!engine.stems || channel < 0 || channel >= STEM_CHANNELS) return nullptr;
  return engine.stems->block[channel];
}

uint32_t engine_stems_sounded(const EngineState& engine) { return engine.stems ? engine.stems->sounded : 0; }
