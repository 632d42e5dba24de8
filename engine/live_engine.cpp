// Live playing: events applied at the current position as they come, and
// rendering a period at a time into a buffer the caller owns.
#include <cstring>

#include "base/settings.h"
#include "engine/engine_internal.h"
#include "engine/font_voice.h"
#include "instruments/soundfont.h"
#include "output/output.h"

namespace {

constexpr int32_t SUSTAIN_OFF = 0;
constexpr int DEFAULT_BEND_RANGE = 2;  // semitones after a reset
// Live playing may go on for days: the position goes back by this much
// before it could overflow (hours at 192 kHz). Font voices read it only
// modulo their steady period, which this is a multiple of.
constexpr int32_t POSITION_WRAP = int32_t{1} << 30;
static_assert(POSITION_WRAP % FONT_STEADY_FRAMES == 0, "a wrap keeps the font voices' control grid");

// GM System On and GS Reset: every channel back to its power-on state; the
// notes sounding are released rather than cut, so they end without a click.
void reset_channels_live(EngineState& engine) {
  for (int ch = 0; ch < MIDI_CHANNELS; ch++) {
    engine.channels[ch].sustain = SUSTAIN_OFF;
    release_pedal_voices(engine, ch);
    release_channel(engine, ch);
    default_controllers(engine, ch);
    engine.channels[ch].program = engine.settings->default_program;
    engine.channels[ch].bank = 0;
    engine.channels[ch].pan_ctl = -1;
    engine.channels[ch].bend_range = DEFAULT_BEND_RANGE;
  }
}

// The bank whose table maps the slot: the one asked for, else bank 0.
int mapped_bank(BankTable* const* list, int bank, int slot) {
  if (bank > 0 && bank < BANK_COUNT && list[bank] && list[bank]->entry[slot].patch_name) return bank;
  return 0;
}

}  // namespace

void live_engine_start(EngineState& engine) {
  size_font_pool(engine);  // as the font voices option asks now
  reset_all_channels(engine);
  update_master_gain(engine);
  engine.notes_cut = 0;
  engine.notes_lost = 0;
  engine.song_messages.kit_fallbacks = 0;
  engine.play_position = 0;
  reset_effects(engine);  // fonts played live ring through the effects as a song's do
}

void live_set_font_voices(EngineState& engine, int voices) { set_font_voice_limit(engine, voices); }

void live_apply_event(EngineState& engine, const PlayEvent* event) {
  if (event->type == PE_SYSTEM_RESET) {
    reset_channels_live(engine);
    if (soundfonts_in_use(engine.banks)) {  // a font follows the reset's kind and what it resets
      update_message_state(engine, *event);
      update_master_gain(engine);
    }
    return;
  }
  PlayEvent moved = *event;
  if (transpose_note(engine, &moved)) apply_play_event(engine, &moved);  // --transpose, as songs play
}

void live_render(EngineState& engine, int32_t* out, int32_t frames) {
  if (frames <= 0) return;
  if (frames > LIVE_MAX_FRAMES) frames = LIVE_MAX_FRAMES;
  if (engine.play_position >= POSITION_WRAP) engine.play_position -= POSITION_WRAP;
  int32_t* saved = engine.buffer_cursor;
  engine.buffer_cursor = out;
  render_block(engine, frames);
  engine.buffer_cursor = saved;
}

int live_sounding_voices(EngineState& engine) {
  int count = 0;
  for (int v = voice_slots(engine) - 1; v >= 0; v--) count += engine.voices[v].state != VS_IDLE;
  return count;
}

void live_release_all(EngineState& engine) {
  for (int ch = 0; ch < MIDI_CHANNELS; ch++) {
    engine.channels[ch].sustain = SUSTAIN_OFF;
    release_pedal_voices(engine, ch);
    release_channel(engine, ch);
  }
}

int live_note_instrument(EngineState& engine, int channel, int note, int* drum, int* bank, int* slot) {
  const ChannelState& ch = engine.channels[channel & (MIDI_CHANNELS - 1)];
  if (channel_plays_drums(engine, channel)) {
    *drum = 1;
    *slot = note & 127;
    *bank = mapped_bank(engine.banks->drum_set_list, ch.bank, *slot);
    return 0;
  }
  if (ch.program < 0 || ch.program >= BANK_SLOTS) return -1;  // the default patch
  *drum = 0;
  *slot = ch.program;
  *bank = mapped_bank(engine.banks->tone_bank_list, ch.bank, *slot);
  return 0;
}

int live_note_font(EngineState& engine, int channel, int note, SoundFont** font, const SfPreset** preset) {
  const FontChoice choice = font_for_channel_note(engine, channel & (MIDI_CHANNELS - 1), note & 127);
  if (!choice.font || !choice.preset) return -1;
  *font = choice.font;
  *preset = choice.preset;
  return 0;
}

PatchInstrument* live_load_slot(EngineState& engine, int drum, int bank, int slot) {
  const BankKind kind = drum ? DRUM_SET : TONE_BANK;
  const FontChoice choice = soundfont_for_note(engine.banks, kind, bank, slot);
  if (choice.font) {
    if (!soundfont_preset_loaded(choice.font, choice.preset)) load_whole_font_preset(choice);
    return nullptr;
  }
  return load_bank_slot(engine.banks, loading_of(engine), kind, bank, slot);
}

void live_preload(EngineState& engine, bool all, LiveSlotLoaded loaded, void* context) {
  const int default_program = engine.settings->default_program;
  for (int drum = 0; drum < 2; drum++) {
    BankTable* const* list = drum ? engine.banks->drum_set_list : engine.banks->tone_bank_list;
    for (int bank = 0; bank < BANK_COUNT; bank++) {
      if (!list[bank]) continue;
      for (int slot = 0; slot < BANK_SLOTS; slot++) {
        if (!all && (drum || bank != 0 || slot != default_program)) continue;
        const bool patch = !soundfont_for_note(engine.banks, drum ? DRUM_SET : TONE_BANK, bank, slot).font &&
                           list[bank]->entry[slot].patch_name;
        PatchInstrument* instrument = live_load_slot(engine, drum, bank, slot);
        if (patch) loaded(context, drum, bank, slot, instrument);
      }
    }
  }
}
