// The live byte-stream decoder: raw MIDI 1.0 bytes to play events, with
// running status, real-time bytes between data bytes, SysEx of any length and
// the GM and GS reset messages.
#include <cstring>

#include "midi/midi_internal.h"

namespace {

constexpr uint8_t STATUS_BIT = 0x80;
constexpr uint8_t SYSEX_END = 0xF7;
constexpr uint8_t FIRST_REAL_TIME = 0xF8;
constexpr uint8_t NULL_PARAMETER = 127;  // RPN/NRPN 127,127: nothing selected

// 124..127 (omni and mono/poly modes) also end every note, as 123 does.

// Data bytes of a channel message by its status.
int data_bytes_of(uint8_t status) {
  const uint8_t kind = status & 0xF0;
  return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
}

// Data bytes that follow a system common status (0xF1..0xF6).
uint8_t common_data_bytes(uint8_t status) {
  switch (status) {
    case 0xF1: return 1;  // time code quarter frame
    case 0xF2: return 2;  // song position
    case 0xF3: return 1;  // song select
    default: return 0;    // 0xF4, 0xF5 (undefined), 0xF6 (tune request)
  }
}

int make(PlayEvent* event, int channel, uint8_t type, int a, int b) {
  *event = PlayEvent{0, uint8_t(channel), type, uint8_t(a), uint8_t(b)};
  return 1;
}

int data_entry(MidiByteDecoder* d, int channel, int controller, int value, PlayEvent* event) {
  if (!d->rpn_registered[channel]) {  // a font's NRPN offsets a generator; others mean nothing
    if (!d->font_controllers || d->rpn_msb[channel] != FONT_NRPN_MSB) return 0;
    return make(event, channel, PE_GENERATOR_DATA, controller == CTL_DATA_ENTRY_LSB, value);
  }
  const int msb = d->rpn_msb[channel], lsb = d->rpn_lsb[channel];
  if (controller == CTL_DATA_ENTRY && msb == 0 && lsb == 0) return make(event, channel, PE_BEND_RANGE, value, 0);
  if (!d->font_controllers) return 0;  // other RPNs, and the null selection
  PlayEvent made = font_data_entry(msb, lsb, controller, value);
  if (made.type == PE_NONE) return 0;
  return make(event, channel, made.type, made.a, made.b);
}

void select_parameter(MidiByteDecoder* d, int channel, uint8_t* part, int value, bool registered) {
  part[channel] = uint8_t(value);
  d->rpn_registered[channel] = registered;
}

// An NRPN LSB: under a font's MSB it may complete a generator's number.
int select_font_generator(MidiByteDecoder* d, int channel, int value, PlayEvent* event) {
  select_parameter(d, channel, d->rpn_lsb, value, false);
  if (!d->font_controllers || d->rpn_msb[channel] != FONT_NRPN_MSB) return 0;
  const int generator = font_nrpn_generator(value, &d->nrpn_base[channel]);
  return generator >= 0 && generator < 128 ? make(event, channel, PE_GENERATOR_SELECT, generator, 0) : 0;
}

int control_change(MidiByteDecoder* d, int channel, int number, int value, PlayEvent* event) {
  switch (number) {
    case CTL_BANK_SELECT: return make(event, channel, PE_BANK_SELECT, value, 0);
    case CTL_DATA_ENTRY: return data_entry(d, channel, CTL_DATA_ENTRY, value, event);
    case CTL_DATA_ENTRY_LSB: return data_entry(d, channel, CTL_DATA_ENTRY_LSB, value, event);
    case CTL_VOLUME: return make(event, channel, PE_VOLUME, value, 0);
    case CTL_PANNING: return make(event, channel, PE_PANNING, value, 0);
    case CTL_EXPRESSION: return make(event, channel, PE_EXPRESSION, value, 0);
    // As the file reader: a bank LSB of 0 selects bank 0, others are ignored.
    // With a font the LSB is a bank select of its own (the mode says what it means).
    case CTL_BANK_SELECT_LSB:
      if (d->font_controllers) return make(event, channel, PE_BANK_SELECT_LSB, value, 0);
      return value == 0 ? make(event, channel, PE_BANK_SELECT, 0, 0) : 0;
    case CTL_SUSTAIN: return make(event, channel, PE_SUSTAIN, value, 0);
    case CTL_NRPN_LSB: return select_font_generator(d, channel, value, event);
    case CTL_NRPN_MSB:
      select_parameter(d, channel, d->rpn_msb, value, false);
      d->nrpn_base[channel] = 0;
      return 0;
    case CTL_RPN_LSB: select_parameter(d, channel, d->rpn_lsb, value, true); return 0;
    case CTL_RPN_MSB: select_parameter(d, channel, d->rpn_msb, value, true); return 0;
    case CTL_SOUND_OFF: return make(event, channel, PE_SOUND_OFF, value, 0);
    case CTL_CONTROLLER_RESET: return make(event, channel, PE_CONTROLLER_RESET, value, 0);
    default:
      if (d->font_controllers && (number == CTL_MONO_ON || number == CTL_POLY_ON))
        return make(event, channel, PE_MONO_MODE, number == CTL_MONO_ON, 0);  // it ends the notes too
      if (number >= CTL_NOTES_OFF && number <= CTL_POLY_ON) return make(event, channel, PE_NOTES_OFF, 0, 0);
      if (d->font_controllers && font_event_controller(number))
        return make(event, channel, PE_CONTROLLER, number, value);
      return 0;  // controllers the engine has no use for
  }
}

// A complete channel message in the decoder's status and data.
int channel_message(MidiByteDecoder* d, PlayEvent* event) {
  const int channel = d->status & 0x0F;
  const int a = d->data[0];
  const int b = d->data[1];
  switch (d->status & 0xF0) {
    case 0x80: return make(event, channel, PE_NOTE_OFF, a, b);
    case 0x90: return make(event, channel, PE_NOTE_ON, a, b);  // velocity 0: the engine's note-off
    case 0xA0: return make(event, channel, PE_KEY_PRESSURE, a, b);
    case 0xB0: return control_change(d, channel, a, b, event);
    case 0xC0: return make(event, channel, PE_PROGRAM, a, 0);
    case 0xE0: return make(event, channel, PE_PITCH_BEND, a, b);
    case 0xD0: return d->font_controllers ? make(event, channel, PE_CHANNEL_PRESSURE, a, 0) : 0;
    default: return 0;
  }
}

// Without a font only the GM, GM2 and GS resets count, as they always did.
bool kept_without_font(const PlayEvent& event) {
  return event.type == PE_SYSTEM_RESET && event.a != RESET_XG;
}

int end_sysex(MidiByteDecoder* d, PlayEvent* event) {
  d->in_sysex = 0;
  d->pending_count = d->pending_next = 0;
  // A message cut short by another status byte is no message (MIDI 1.0).
  const bool ended = d->sysex_length > 0 && d->sysex_length <= SYSEX_KEPT && d->sysex[d->sysex_length - 1] == SYSEX_END;
  if (!ended) {
    d->sysex_ignored++;
    return 0;
  }
  SysexVerdict verdict = SYSEX_TAKEN;
  const int made = decode_sysex(d->sysex, d->sysex_length, d->pending, &verdict);
  if (verdict != SYSEX_TAKEN) d->sysex_ignored++;
  int kept = 0;
  for (int i = 0; i < made; i++)
    if (d->font_controllers || kept_without_font(d->pending[i])) d->pending[kept++] = d->pending[i];
  d->pending_count = uint16_t(kept);
  return next_decoded_event(d, event);
}

void keep_sysex_byte(MidiByteDecoder* d, uint8_t byte) {
  if (d->sysex_length < SYSEX_KEPT) d->sysex[d->sysex_length] = byte;
  if (d->sysex_length < UINT16_MAX) d->sysex_length++;
}

// A status byte other than real time. MIDI 1.0: any such byte ends a SysEx,
// and a channel message still missing data bytes is lost.
int take_status(MidiByteDecoder* d, uint8_t byte, PlayEvent* event) {
  int made = 0;
  if (d->in_sysex) {
    if (byte == SYSEX_END) keep_sysex_byte(d, byte);
    made = end_sysex(d, event);
    if (byte == SYSEX_END) return made;
  }
  d->have = 0;
  d->common_left = 0;
  if (byte < SYSEX_START) {
    d->status = byte;
    return made;
  }
  d->status = 0;  // system common and SysEx cancel running status
  if (byte == SYSEX_START) {
    d->in_sysex = 1;
    d->sysex_length = 0;
  } else {
    d->common_left = common_data_bytes(byte);
  }
  return made;
}

int take_data(MidiByteDecoder* d, uint8_t byte, PlayEvent* event) {
  if (d->in_sysex) {
    keep_sysex_byte(d, byte);
    return 0;
  }
  if (d->common_left > 0) {
    d->common_left--;
    return 0;
  }
  if (d->status == 0) return 0;  // no status to run on: skipped
  d->data[d->have++] = byte;
  if (d->have < data_bytes_of(d->status)) return 0;
  d->have = 0;  // running status: the next data byte starts a new message
  return channel_message(d, event);
}

}  // namespace

void reset_byte_decoder(MidiByteDecoder* decoder, bool fonts_in_use) {
  std::memset(decoder, 0, sizeof *decoder);
  std::memset(decoder->rpn_msb, NULL_PARAMETER, sizeof decoder->rpn_msb);
  std::memset(decoder->rpn_lsb, NULL_PARAMETER, sizeof decoder->rpn_lsb);
  decoder->font_controllers = fonts_in_use;
}

int next_decoded_event(MidiByteDecoder* decoder, PlayEvent* event) {
  if (decoder->pending_next >= decoder->pending_count) return 0;
  *event = decoder->pending[decoder->pending_next++];
  return 1;
}

int decode_midi_byte(MidiByteDecoder* decoder, uint8_t byte, PlayEvent* event) {
  if (byte >= FIRST_REAL_TIME) return 0;  // clock, start, stop, sensing, reset: no sound
  if (byte & STATUS_BIT) return take_status(decoder, byte, event);
  return take_data(decoder, byte, event);
}

int event_without_font(PlayEvent* event) {
  switch (event->type) {
    case PE_CONTROLLER:
    case PE_CHANNEL_PRESSURE: return 0;
    case PE_SYSTEM_RESET: return event->a != RESET_XG;
    case PE_BANK_SELECT_LSB:
      if (event->a != 0) return 0;
      *event = PlayEvent{event->time, event->channel, PE_BANK_SELECT, 0, 0};
      return 1;
    case PE_MONO_MODE:
      *event = PlayEvent{event->time, event->channel, PE_NOTES_OFF, 0, 0};
      return 1;
    default: return event->type < PE_DRUM_PART || event->type > PE_FONT_MESSAGES_LAST;
  }
}
