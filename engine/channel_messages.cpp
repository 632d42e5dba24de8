// What a font song's messages do: GS, XG and GM2 resets, drum parts and
// bank select by the song's mode, master volume and tuning, the MIDI Tuning
// Standard's tables with the tuning file's, the registered parameters for
// tuning and the bend range's cents, portamento and mono mode. Patch-only
// songs never carry these events: their readers read the messages past.
#include <cmath>
#include <cstring>

#include "base/settings.h"
#include "engine/engine_internal.h"
#include "engine/font_voice.h"
#include "instruments/soundfont.h"

namespace {

// Halfway point of a 14-bit value. Subtracting it turns 0..16383 into -8192..8191, so 8192 itself
// means no change.
constexpr int FOURTEEN_BIT_CENTRE = 8192;
constexpr float CENTS_PER_SEMITONE = 100.0f;
constexpr int NOTE_CENTRE = 64;  // coarse tuning and key shift bytes: 64 = none
constexpr float FRACTION_UNITS = 16384.0f;  // a tuning entry's fraction: 1/16384 semitone
// Portamento: an octave takes PORTAMENTO_OCTAVE_SECONDS at time 0 and twice
// as long every PORTAMENTO_DOUBLING steps of controller 5 (7-bit units).
constexpr float PORTAMENTO_OCTAVE_SECONDS = 0.01f;
// With controller 5 at 16 an octave takes 0.02 s, at 32 it takes 0.04 s, and at 127 about 2.45 s.
constexpr float PORTAMENTO_DOUBLING = 16.0f;
constexpr int CTL_PORTAMENTO_TIME = 5;
constexpr int CTL_PORTAMENTO = 65;
constexpr int CTL_PORTAMENTO_CONTROL = 84;
constexpr int PEDAL_DOWN = 64;

// Both bytes are masked to 7 bits, so the result stays within 0..16383. For example, msb 64 and
// lsb 0 give 8192, the centre.
int fourteen_bits(int lsb, int msb) { return (msb & 127) << 7 | (lsb & 127); }

// Puts back the channel's controllers, program, bank and bend range as well as its message state.
// It touches no voices; apply_message_sound releases those.
void reset_channel_for_song(EngineState& engine, int channel) {
  ChannelState& ch = engine.channels[channel];
  default_controllers(engine, channel);
  ch.program = engine.settings->default_program;
  ch.bank = 0;
  ch.pan_ctl = -1;
  ch.bend_range = 2;
  reset_channel_messages(ch);
}

// Every voice whose pitch a tuning change moves: held and pedal-held ones (real time).
void retune_channels(EngineState& engine) {
  for (int channel = 0; channel < MIDI_CHANNELS; channel++) rebend_channel(engine, channel);
}

// The table of a tuning bank's program, or -1 when the song defined none.
int tuning_table(const SongMessageState& m, int bank, int program) {
  for (int t = 0; t < m.tunings_defined; t++)
    if (m.tuning_bank[t] == bank && m.tuning_program[t] == program) return t;
  return -1;
}

// The same, made in equal temperament when there is none and room for it.
int defined_tuning_table(SongMessageState& m, int bank, int program) {
  const int found = tuning_table(m, bank, program);
  // When the tables are full and none matches, found is still -1, so callers must check the result
  // before indexing.
  if (found >= 0 || m.tunings_defined == TUNING_PROGRAMS) return found;
  const int t = m.tunings_defined++;
  m.tuning_bank[t] = uint8_t(bank);
  m.tuning_program[t] = uint8_t(program);
  // Tables hold deviations from equal temperament in cents, so zeros are equal temperament. The
  // clearing also matters because reset_song_messages drops tables without wiping them.
  std::memset(m.tuning_cents[t], 0, sizeof m.tuning_cents[t]);
  return t;
}

// Second half of a single-key tuning. PE_TUNING_KEY must have named the key first, and without a
// pending key the pitch is ignored.
void set_key_pitch(EngineState& engine, const PlayEvent& event) {
  SongMessageState& m = engine.song_messages;
  if (m.tuning_key < 0) return;
  // The event has two data bytes, so the fraction's low bits travel in the channel field. They
  // land on bits 3 to 6, below the seven bits of b.
  const int fraction = event.b << 7 | (event.channel & 15) << 3;
  const float cents = (float(event.a) + float(fraction) / FRACTION_UNITS) * CENTS_PER_SEMITONE;
  const int t = defined_tuning_table(m, m.tuning_target_bank & 127, m.tuning_target & 127);
  // Stored as an offset from the key's own pitch. For key 69 with a = 69 and b = 64, the fraction
  // is 8192, the pitch is 6950 cents and the entry becomes 50.
  if (t >= 0) m.tuning_cents[t][m.tuning_key] = cents - float(m.tuning_key) * CENTS_PER_SEMITONE;
  // Each key event serves one pitch. The key is used up even if there was no room for a table.
  m.tuning_key = -1;
}

// The first byte packs two things: the pitch class in its upper bits and the top three bits of a
// 10-bit value below them.
void set_octave_tuning(ChannelState& ch, const PlayEvent& event) {
  const int pitch_class = event.a >> 3;
  // The packed field can hold up to 31, but octave_cents is indexed by the twelve pitch classes
  // only.
  if (pitch_class >= 12) return;
  const int value = (event.a & 7) << 7 | event.b;
  // 512 is no change and a step is a fifth of a cent, so the range is -102.4 to 102.2 cents. For
  // example, 762 gives +50.
  ch.song.octave_cents[pitch_class] = float(value - 512) / 5.0f;
}

// Stores one half of a registered parameter. The tuning functions read the stored halves later, so
// most parameters need no further work here.
void set_parameter(ChannelState& ch, const PlayEvent& event, bool lsb) {
  if (event.a > RPN_TUNING_BANK) return;
  (lsb ? ch.song.parameter_lsb : ch.song.parameter_msb)[event.a] = event.b;
  // The bank is copied only when a program is chosen. A later change of bank alone leaves the
  // channel on its present table until the next program choice.
  if (!lsb && event.a == RPN_TUNING_PROGRAM) {  // a bank chosen with RPN 4 counts from here
    ch.song.tuning_program = int8_t(event.b & 127);
    ch.song.tuning_bank = int8_t(ch.song.parameter_msb[RPN_TUNING_BANK] & 127);
  }
  if (event.a == RPN_BEND_RANGE) ch.bend_factor = 0.0f;
}

// A font NRPN's data entry: the 14-bit value less 8192 is added to the generator.
void set_generator_offset(ChannelMessages& m, const PlayEvent& event) {
  if (event.a == 0) {
    m.nrpn_msb = event.b;
  } else {
    m.nrpn_lsb = event.b;
  }
  // The halves above are kept even with no generator selected, so they carry over to the next data
  // entry after a selection.
  if (m.nrpn_generator < 0) return;
  // Each half takes effect on arrival, combined with the last value of the other. With lsb 0, msb
  // 64 gives 0 and msb 65 gives 128. The result replaces the earlier offset and does not add to
  // it.
  m.generator_offset[m.nrpn_generator] = int16_t(fourteen_bits(m.nrpn_lsb, m.nrpn_msb) - FOURTEEN_BIT_CENTRE);
}

// Resets every channel and the master settings. The tuning tables the song defined are kept, but
// no channel uses one until it chooses a tuning program again.
void system_reset(EngineState& engine, int kind) {
  for (int channel = 0; channel < MIDI_CHANNELS; channel++) reset_channel_for_song(engine, channel);
  SongMessageState& m = engine.song_messages;
  m.master_volume = 1.0f;
  m.master_balance = 0.0f;
  m.master_tuning_cents = 0.0f;
  // The kind of reset decides how later bank selects are read, unless the settings force a mode in
  // change_program_with_bank.
  m.bank_mode = bank_mode_after_reset(kind);
  // The effects' sends and parameters start again too.
  for (ChannelState& ch : engine.channels) {
    ch.controllers[REVERB_CONTROLLER] = REVERB_SEND_DEFAULT;
    ch.controllers[CHORUS_CONTROLLER] = CHORUS_SEND_DEFAULT;
  }
  reset_effect_parameters(engine);
}

// A GS macro or level, or a GM2 type (whose reverb plate is 8; its other
// types are the GS macros of the same numbers), to the effects.
void apply_effect_setting(EngineState& engine, int setting, int value) {
  constexpr int GM2_PLATE = 8;
  switch (setting) {
    case EFFECT_REVERB_MACRO:
      set_reverb_parameter(engine, value == GM2_PLATE ? REVERB_GM2_TYPE : REVERB_MACRO, value);
      break;
    case EFFECT_REVERB_LEVEL: set_reverb_parameter(engine, REVERB_LEVEL, value); break;
    case EFFECT_CHORUS_MACRO: set_chorus_parameter(engine, CHORUS_MACRO, value); break;
    case EFFECT_CHORUS_LEVEL: set_chorus_parameter(engine, CHORUS_LEVEL, value); break;
    default: break;
  }
}

// Moves the channel's held voices on the sounding key to another, gliding
// there while portamento is on.
void move_held_voices(EngineState& engine, int channel, int from_key, int to_key) {
  const ChannelState& ch = engine.channels[channel];
  // Cents per output frame, the unit in which both kinds of voice take their glide rate.
  const float rate = glide_cents_per_second(ch) / float(output_rate(engine));
  // Controller 84 only switches the glide on here. The start is the voice's present pitch, not the
  // key that controller named.
  const bool glide = ch.controllers[CTL_PORTAMENTO] >= PEDAL_DOWN || ch.song.portamento_from >= 0;
  for (int v = voice_slots(engine) - 1; v >= 0; v--) {
    VoiceState& voice = engine.voices[v];
    if (voice.channel != channel || voice.note != from_key) continue;
    if (voice.state != VS_HELD && voice.state != VS_PEDAL) continue;
    // A voice held only by the pedal counts as held by a key again, since it now sounds for the
    // key it moves to.
    voice.state = VS_HELD;
    if (!voice.font_voice) {
      // glide_cents is the distance from the key's own pitch, so changing the key must change it
      // by the opposite amount to keep the sound continuous. From key 60 to 64 with no glide under
      // way it becomes -400 and then runs to 0. A glide still in progress is carried along.
      const float now = voice.glide_cents + float(from_key - to_key) * CENTS_PER_SEMITONE;
      voice.glide_cents = glide && rate > 0.0f ? now : 0.0f;
      voice.glide_step = glide ? rate : 0.0f;
      move_patch_voice(engine, v, to_key);
      continue;
    }
    FontVoice& fv = font_voice_of(engine, v);
    const float now = fv.glide_cents + float(from_key - to_key) * CENTS_PER_SEMITONE;
    font_voice_glide(&fv, glide ? now : 0.0f, glide ? rate : 0.0f);
    voice.note = uint8_t(to_key);
    fv.key = uint8_t(to_key);
    update_font_voice(engine, v);
  }
}

// Released voices do not count, even if they can still be heard.
bool channel_holds_note(const EngineState& engine, int channel, int key) {
  for (int v = voice_slots(engine) - 1; v >= 0; v--) {
    const VoiceState& voice = engine.voices[v];
    if (voice.channel == channel && voice.note == key && (voice.state == VS_HELD || voice.state == VS_PEDAL))
      return true;
  }
  return false;
}

// Closes the gap in place and keeps the order of the other keys, which decides the key mono mode
// returns to.
void forget_held_key(ChannelState& ch, int key) {
  int kept = 0;
  for (int i = 0; i < ch.song.held_count; i++)
    if (ch.song.held_keys[i] != key) ch.song.held_keys[kept++] = ch.song.held_keys[i];
  ch.song.held_count = uint8_t(kept);
}

void remember_held_key(ChannelState& ch, int key) {
  // Removing the key first keeps each key in the list once, so a key struck again moves to the
  // newest place.
  forget_held_key(ch, key);
  // sizeof serves as the number of keys because each takes one byte.
  if (ch.song.held_count == sizeof ch.song.held_keys) {  // the oldest goes
    std::memmove(ch.song.held_keys, ch.song.held_keys + 1, sizeof ch.song.held_keys - 1);
    ch.song.held_count--;
  }
  ch.song.held_keys[ch.song.held_count++] = uint8_t(key);
}

}  // namespace

// A song's own choice, by a drum part message or a bank select, goes before the settings. Below 0
// means the song has made none.
bool channel_plays_drums(const EngineState& engine, int channel) {
  const int8_t drums = engine.channels[channel & (MIDI_CHANNELS - 1)].song.drums;
  if (drums >= 0) return drums != 0;
  return is_drum_channel(*engine.settings, channel);
}

void reset_channel_messages(ChannelState& ch) {
  ch.song.bank_msb = ch.song.bank_lsb = 0;
  ch.song.drums = -1;
  ch.song.tuning_program = -1;
  ch.song.tuning_bank = 0;
  std::memset(ch.song.parameter_msb, 0, sizeof ch.song.parameter_msb);
  std::memset(ch.song.parameter_lsb, 0, sizeof ch.song.parameter_lsb);
  // 64 as the upper half is the centre for both: 64 << 7 is 8192 for fine tuning, and coarse
  // tuning counts semitones from 64.
  ch.song.parameter_msb[RPN_FINE_TUNING] = ch.song.parameter_msb[RPN_COARSE_TUNING] = NOTE_CENTRE;
  for (float& cents : ch.song.octave_cents) cents = 0.0f;
  ch.song.mono = false;
  ch.song.last_key = -1;
  ch.song.portamento_from = -1;
  ch.song.held_count = 0;
  ch.song.nrpn_generator = -1;
  // 64 and 0 make 8192, an offset of 0, so a data entry that sends only one half starts from the
  // neutral value.
  ch.song.nrpn_msb = 64;
  ch.song.nrpn_lsb = 0;
  std::memset(ch.song.generator_offset, 0, sizeof ch.song.generator_offset);
}

void reset_song_messages(EngineState& engine) {
  SongMessageState& m = engine.song_messages;
  m.master_volume = 1.0f;
  m.master_balance = 0.0f;
  m.master_tuning_cents = 0.0f;
  m.bank_mode = BANK_SELECT_GS;
  std::memset(m.effect, 0, sizeof m.effect);
  m.tuning_key = -1;
  m.tuning_target = 0;
  m.tuning_target_bank = 0;
  m.tuning_real_time = false;
  // Forgetting the count is enough, as defined_tuning_table clears a table when it takes it into
  // use.
  m.tunings_defined = 0;
}

void change_program_with_bank(EngineState& engine, int channel, int program) {
  ChannelState& ch = engine.channels[channel];
  const int setting = engine.settings->bank_select;
  const BankSelectMode mode =
      setting > BANK_SELECT_AUTO && setting <= BANK_SELECT_GM2 ? BankSelectMode(setting)
                                                                : BankSelectMode(engine.song_messages.bank_mode);
  const BankChoice choice = chosen_bank(mode, ch.song.bank_msb, ch.song.bank_lsb);
  // This must come before channel_plays_drums is asked, so that the program change which turns a
  // channel into a drum part already picks a drum set. A negative choice leaves the part as it
  // was.
  if (choice.drums >= 0) ch.song.drums = int8_t(choice.drums);
  if (channel_plays_drums(engine, channel)) {
    ch.bank = program;  // the drum set
    return;
  }
  // A bank outside the known range falls back to bank 0.
  ch.bank = choice.bank >= 0 && choice.bank < BANK_COUNT ? choice.bank : 0;
  if (ch.program != -1) ch.program = program;  // -1: the default patch plays every program
}

// Records what an event changes. apply_message_sound brings the sounding voices into line and
// reads this state, so it has to come after.
void update_message_state(EngineState& engine, const PlayEvent& event) {
  ChannelState& ch = engine.channels[event.channel & (MIDI_CHANNELS - 1)];
  SongMessageState& m = engine.song_messages;
  switch (event.type) {
    case PE_SYSTEM_RESET: system_reset(engine, event.a); break;
    case PE_DRUM_PART: ch.song.drums = int8_t(event.a != 0); break;
    case PE_BANK_SELECT_LSB: ch.song.bank_lsb = event.a; break;
    // Divided by 16383, not 16384, so that the highest value gives exactly 1.
    case PE_MASTER_VOLUME: m.master_volume = float(fourteen_bits(event.a, event.b)) / 16383.0f; break;
    case PE_MASTER_BALANCE:
      m.master_balance = float(fourteen_bits(event.a, event.b) - FOURTEEN_BIT_CENTRE) / FOURTEEN_BIT_CENTRE;
      break;
    case PE_MASTER_FINE_TUNING:
      m.master_tuning_cents = std::trunc(m.master_tuning_cents / CENTS_PER_SEMITONE) * CENTS_PER_SEMITONE +
                              float(fourteen_bits(event.a, event.b) - FOURTEEN_BIT_CENTRE) /
                                  FOURTEEN_BIT_CENTRE * CENTS_PER_SEMITONE;
      break;
    case PE_MASTER_COARSE_TUNING:
      m.master_tuning_cents = std::fmod(m.master_tuning_cents, CENTS_PER_SEMITONE) +
                              float(event.b - NOTE_CENTRE) * CENTS_PER_SEMITONE;
      break;
    case PE_EFFECT_SETTING:
      if (event.a <= EFFECT_CHORUS_LEVEL) m.effect[event.a] = event.b;
      apply_effect_setting(engine, event.a, event.b);
      break;
    case PE_PARAMETER_MSB: set_parameter(ch, event, false); break;
    case PE_PARAMETER_LSB: set_parameter(ch, event, true); break;
    case PE_TUNING_KEY:
      m.tuning_key = event.a & 127;
      m.tuning_target = event.b & 127;
      // Kept apart from tuning_key, which set_key_pitch clears, because apply_message_sound still
      // needs it after the pitch event.
      m.tuning_real_time = event.channel & 1;
      break;
    case PE_TUNING_PITCH: set_key_pitch(engine, event); break;
    case PE_TUNING_BANK: m.tuning_target_bank = event.a & 127; break;
    case PE_OCTAVE_TUNING: set_octave_tuning(ch, event); break;
    case PE_GENERATOR_SELECT:
      // An unknown generator deselects, so data entries that follow change no offset.
      ch.song.nrpn_generator = int8_t(event.a < FONT_NRPN_GENERATORS ? event.a : -1);
      break;
    case PE_GENERATOR_DATA: set_generator_offset(ch.song, event); break;
    case PE_MONO_MODE:
      ch.song.mono = event.a != 0;
      // Keys remembered under the former mode must not be returned to later; their notes are
      // released in apply_message_sound.
      ch.song.held_count = 0;
      break;
    case PE_CONTROLLER:
      if (event.a == CTL_PORTAMENTO_CONTROL) ch.song.portamento_from = int8_t(event.b & 127);
      break;
    default: break;
  }
}

void apply_message_sound(EngineState& engine, const PlayEvent& event) {
  const int channel = event.channel & (MIDI_CHANNELS - 1);
  switch (event.type) {
    case PE_SYSTEM_RESET:
      for (int ch = 0; ch < MIDI_CHANNELS; ch++) {
        release_pedal_voices(engine, ch);
        release_channel(engine, ch);
      }
      update_master_gain(engine);
      break;
    case PE_MASTER_VOLUME: update_master_gain(engine); break;
    case PE_MASTER_BALANCE:
      for (int ch = 0; ch < MIDI_CHANNELS; ch++) update_channel_font_voices(engine, ch);
      break;
    case PE_MASTER_FINE_TUNING:
    case PE_MASTER_COARSE_TUNING: retune_channels(engine); break;
    case PE_TUNING_PITCH:
      // A tuning that is not real time is stored all the same, but does not move sounding notes at
      // once.
      if (engine.song_messages.tuning_real_time) retune_channels(engine);
      break;
    case PE_PARAMETER_MSB:
    case PE_PARAMETER_LSB:
    case PE_OCTAVE_TUNING:
    case PE_GENERATOR_DATA: rebend_channel(engine, channel); break;
    case PE_MONO_MODE: release_channel(engine, channel); break;  // a mode change ends the notes
    // A modulator reading the wheel's sensitivity follows it at once (the
    // default pitch wheel modulator: a bent note moves to the new range).
    case PE_BEND_RANGE: update_font_voices_reading_wheel_sensitivity(engine, channel); break;
    default: break;
  }
}

float key_tuning_cents(const EngineState& engine, int channel, int key) {
  const ChannelState& ch = engine.channels[channel & (MIDI_CHANNELS - 1)];
  key &= 127;
  float cents = ch.song.octave_cents[key % 12];
  const SongMessageState& m = engine.song_messages;
  // A chosen program for which the song defined no table gives -1, and the settings' tuning is
  // then used as if none had been chosen.
  const int table = ch.song.tuning_program >= 0 ? tuning_table(m, ch.song.tuning_bank, ch.song.tuning_program) : -1;
  if (table >= 0) {
    // The song's table replaces the tuning file's and the two are never summed, while the octave
    // tuning is added to either.
    cents += m.tuning_cents[table][key];
  } else if (engine.settings->tuning_given) {
    cents += engine.settings->tuning_cents[key];
  }
  return cents;
}

// Sum of the channel's fine and coarse tuning and the master tuning. Fine tuning spans -100 to
// just under +100 cents, and a coarse value of 65 adds 100.
float channel_tuning_cents(const EngineState& engine, int channel) {
  const ChannelState& ch = engine.channels[channel & (MIDI_CHANNELS - 1)];
  const int fine = fourteen_bits(ch.song.parameter_lsb[RPN_FINE_TUNING], ch.song.parameter_msb[RPN_FINE_TUNING]);
  const float fine_cents = float(fine - FOURTEEN_BIT_CENTRE) / FOURTEEN_BIT_CENTRE * CENTS_PER_SEMITONE;
  const float coarse_cents = float(ch.song.parameter_msb[RPN_COARSE_TUNING] - NOTE_CENTRE) * CENTS_PER_SEMITONE;
  return fine_cents + coarse_cents + engine.song_messages.master_tuning_cents;
}

int32_t bend_range_cents(const ChannelState& ch) { return ch.song.parameter_lsb[RPN_BEND_RANGE] & 127; }

// Returns true when a held voice was moved to the new key, so no new note is needed. On false the
// key is remembered but nothing has been started.
bool mono_note_on(EngineState& engine, const PlayEvent* event) {
  ChannelState& ch = engine.channels[event->channel];
  // Read before remember_held_key, which makes the new key the last in the list.
  const int sounding = ch.song.held_count > 0 ? ch.song.held_keys[ch.song.held_count - 1] : -1;
  remember_held_key(ch, event->a);
  // A key can still be in the list after its voices have ended, so the voices are checked too.
  if (sounding < 0 || !channel_holds_note(engine, event->channel, sounding)) return false;
  move_held_voices(engine, event->channel, sounding, event->a);
  // Only after the move, because this clears portamento_from, which move_held_voices reads to
  // decide on a glide.
  note_started(engine, event->channel, event->a);
  return true;
}

// Returns true when the voice went back to the newest key still held. False means nothing was
// moved: another key was sounding, no key remains, or the voice is gone.
bool mono_note_off(EngineState& engine, const PlayEvent* event) {
  ChannelState& ch = engine.channels[event->channel];
  const bool was_sounding = ch.song.held_count > 0 && ch.song.held_keys[ch.song.held_count - 1] == event->a;
  forget_held_key(ch, event->a);
  if (!was_sounding || ch.song.held_count == 0) return false;
  const int back_to = ch.song.held_keys[ch.song.held_count - 1];
  if (!channel_holds_note(engine, event->channel, event->a)) return false;
  move_held_voices(engine, event->channel, event->a, back_to);
  return true;
}

int glide_from_key(const EngineState& engine, int channel) {
  const ChannelState& ch = engine.channels[channel];
  // Controller 84 names the starting key and wins over the portamento pedal, working even with the
  // pedal up.
  if (ch.song.portamento_from >= 0) return ch.song.portamento_from;
  // last_key is -1 until the channel has played a note, so the first note has nothing to glide
  // from.
  if (ch.controllers[CTL_PORTAMENTO] >= PEDAL_DOWN) return ch.song.last_key;
  return -1;
}

// The rate is constant in cents, so wider intervals take longer. At time 0 it is 120000 cents a
// second, at time 16 half that.
float glide_cents_per_second(const ChannelState& ch) {
  const float time = float(ch.controllers[CTL_PORTAMENTO_TIME]) + float(ch.controllers[CTL_PORTAMENTO_TIME_LSB]) / 128.0f;
  return 1200.0f / (PORTAMENTO_OCTAVE_SECONDS * std::exp2(time / PORTAMENTO_DOUBLING));
}

void note_started(EngineState& engine, int channel, int key) {
  ChannelState& ch = engine.channels[channel];
  ch.song.last_key = int8_t(key & 127);
  ch.song.portamento_from = -1;  // controller 84 serves one note
}

void glide_new_voices(EngineState& engine, int channel, int key, const int* voices, int count) {
  // The starting key must be read before note_started, which overwrites last_key and clears
  // portamento_from. That call is made even when no glide follows, so the next note has the right
  // start.
  const int from = glide_from_key(engine, channel);
  note_started(engine, channel, key);
  if (from < 0 || from == key) return;
  const float rate = glide_cents_per_second(engine.channels[channel]) / float(output_rate(engine));
  for (int i = 0; i < count; i++)
    font_voice_glide(&font_voice_of(engine, voices[i]), float(from - key) * CENTS_PER_SEMITONE, rate);
}

void glide_new_patch_voice(EngineState& engine, int channel, int key, int voice) {
  const int from = glide_from_key(engine, channel);
  note_started(engine, channel, key);
  const float rate = glide_cents_per_second(engine.channels[channel]) / float(output_rate(engine));
  // A step of 0 would never bring the glide to its end, so the voice then starts on its own pitch.
  if (from < 0 || from == key || !(rate > 0.0f)) return;
  VoiceState& v = engine.voices[voice];
  v.glide_cents = float(from - key) * CENTS_PER_SEMITONE;
  v.glide_step = rate;
  update_voice_pitch(engine, voice);
}

void advance_patch_glide(EngineState& engine, int voice, int32_t frames) {
  VoiceState& v = engine.voices[voice];
  const float move = v.glide_step * float(frames);
  // Lands exactly on the key when the step would reach or pass it. With glide_cents -400, a step
  // of 2.5 and 64 frames, the move is 160: -400, -240, -80, 0.
  if (std::fabs(v.glide_cents) <= move) {
    v.glide_cents = 0.0f;
  } else {
    v.glide_cents += v.glide_cents > 0.0f ? -move : move;
  }
  update_voice_pitch(engine, voice);
}
