// Live playing: events applied at the current position as they come, and
// rendering a period at a time into a buffer the caller owns.
#include <cstring>

#include "base/settings.h"
#include "engine/engine_internal.h"
#include "engine/font_voice.h"
#include "output/output.h"

namespace {

constexpr int32_t SUSTAIN_OFF = 0;
constexpr int DEFAULT_BEND_RANGE = 2;  // semitones after a reset

// GM System On and GS Reset: every channel back to its power-on state; the
// notes sounding are released rather than cut, so they end without a click.
void reset_channels_live() {
  for (int ch = 0; ch < MIDI_CHANNELS; ch++) {
    synth_engine->channels[ch].sustain = SUSTAIN_OFF;
    release_pedal_voices(ch);
    release_channel(ch);
    default_controllers(ch);
    synth_engine->channels[ch].program = synth_settings->default_program;
    synth_engine->channels[ch].bank = 0;
    synth_engine->channels[ch].pan_ctl = -1;
    synth_engine->channels[ch].bend_range = DEFAULT_BEND_RANGE;
  }
}


// The bank whose table maps the slot: the one asked for, else bank 0.
int mapped_bank(BankTable* const* list, int bank, int slot) {
  if (bank > 0 && bank < BANK_COUNT && list[bank] && list[bank]->entry[slot].patch_name) return bank;
  return 0;
}

}  // namespace

void live_engine_start() {
  reset_all_channels();
  update_master_gain();
  synth_engine->notes_cut = 0;
  synth_engine->notes_lost = 0;
  synth_engine->play_position = 0;
}

void live_apply_event(const PlayEvent* event) {
  if (event->type == PE_SYSTEM_RESET) {
    reset_channels_live();
    return;
  }
  apply_play_event(event);
}

void live_render(int32_t* out, int32_t frames) {
  if (frames <= 0) return;
  if (frames > LIVE_MAX_FRAMES) frames = LIVE_MAX_FRAMES;
  int32_t* saved = synth_engine->buffer_cursor;
  synth_engine->buffer_cursor = out;
  render_block(frames);
  synth_engine->buffer_cursor = saved;
}

int live_sounding_voices() {
  int count = 0;
  for (int v = 0; v < active_voices(); v++) count += synth_engine->voices[v].state != VS_IDLE;
  return count;
}

void live_release_all() {
  for (int ch = 0; ch < MIDI_CHANNELS; ch++) {
    synth_engine->channels[ch].sustain = SUSTAIN_OFF;
    release_pedal_voices(ch);
    release_channel(ch);
  }
}

int live_note_instrument(int channel, int note, int* drum, int* bank, int* slot) {
  const ChannelState& ch = synth_engine->channels[channel & (MIDI_CHANNELS - 1)];
  if (is_drum_channel(channel)) {
    *drum = 1;
    *slot = note & 127;
    *bank = mapped_bank(synth_banks->drum_set_list, ch.bank, *slot);
    return 0;
  }
  if (ch.program < 0 || ch.program >= BANK_SLOTS) return -1;  // the default patch
  *drum = 0;
  *slot = ch.program;
  *bank = mapped_bank(synth_banks->tone_bank_list, ch.bank, *slot);
  return 0;
}

int live_note_font(int channel, int note, SoundFont** font, const SfPreset** preset) {
  const FontChoice choice = font_for_channel_note(channel & (MIDI_CHANNELS - 1), note & 127);
  if (!choice.font || !choice.preset) return -1;
  *font = choice.font;
  *preset = choice.preset;
  return 0;
}
