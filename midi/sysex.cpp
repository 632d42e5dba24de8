// System exclusive messages to play events: the universal GM, GM2 and
// tuning messages, and the GS and XG ones songs send, each checked for its
// length (and, for GS, its checksum) before it makes an event. One decoder
// for songs read from files and for live bytes.
#include <cstring>

#include "midi/midi_internal.h"

namespace {

constexpr uint8_t SYSEX_END = 0xF7;
constexpr uint8_t UNIVERSAL_NON_REAL_TIME = 0x7E;
constexpr uint8_t UNIVERSAL_REAL_TIME = 0x7F;
constexpr uint8_t MAKER_ROLAND = 0x41;
constexpr uint8_t MAKER_YAMAHA = 0x43;
constexpr uint8_t GS_MODEL = 0x42;
constexpr uint8_t ROLAND_DATA_SET = 0x12;
constexpr uint8_t XG_MODEL = 0x4C;
constexpr uint8_t XG_PARAMETER_CHANGE = 0x10;  // high nibble of the device byte
constexpr int TUNING_NAME = 16;
constexpr int KEYS = 128;
constexpr uint8_t NO_CHANGE = 0x7F;  // a tuning entry 7F 7F 7F leaves the key alone

struct Output {
  PlayEvent* events;
  int count;
  int add(int channel, uint8_t type, int a, int b) {
    if (count >= SYSEX_EVENTS_MAX) return 0;
    events[count++] = PlayEvent{0, uint8_t(channel & 15), type, uint8_t(a & 127), uint8_t(b & 127)};
    return 1;
  }
};

// The channel of a GS part's address byte 1x: part 10 is x = 0, parts 1-9 are
// x = 1-9, parts 11-16 are x = A-F.
int gs_part_channel(uint8_t address_middle) {
  const int x = address_middle & 0x0F;
  return x == 0 ? 9 : x <= 9 ? x - 1 : x;
}

// ---- Tuning ----

// One key's pitch: semitone, then the fraction's 14 bits (in 1/16384 semitone).
void add_key_tuning(Output& out, int program, int key, const uint8_t* pitch, bool real_time) {
  if (pitch[0] == NO_CHANGE && pitch[1] == NO_CHANGE && pitch[2] == NO_CHANGE) return;
  out.add(real_time ? 1 : 0, PE_TUNING_KEY, key, program);
  out.add(pitch[2] >> 3, PE_TUNING_PITCH, pitch[0], pitch[1]);
}

// XOR of the bytes from the sub-ID's 0x7E, as the bulk dump's checksum is
// taken; senders disagree on whether it starts at 0x7E or the device byte,
// so either is accepted.
bool dump_checksum_ok(const uint8_t* bytes, int length) {
  uint8_t sum = 0;
  for (int i = 0; i < length - 1; i++) sum ^= bytes[i];
  const uint8_t want = bytes[length - 1];
  return (sum & 0x7F) == want || ((sum ^ bytes[0]) & 0x7F) == want;
}

// 08 01 tt name 128 x (xx yy zz) cs, or 08 04 bb tt name ... with a bank.
SysexVerdict bulk_dump(const uint8_t* b, int length, bool with_bank, Output& out) {
  const int head = with_bank ? 6 : 5;
  if (length != head + TUNING_NAME + 3 * KEYS + 1) return SYSEX_BAD_LENGTH;
  if (!dump_checksum_ok(b, length)) return SYSEX_BAD_CHECKSUM;
  const int program = b[head - 1];
  out.add(0, PE_TUNING_BANK, with_bank ? b[head - 2] : 0, 0);  // the form without one names bank 0
  const uint8_t* pitch = b + head + TUNING_NAME;
  for (int key = 0; key < KEYS; key++) add_key_tuning(out, program, key, pitch + 3 * key, false);
  return SYSEX_TAKEN;
}

// 08 02 tt ll (kk xx yy zz) x ll, or 08 07 bb tt ll ... with a bank.
SysexVerdict note_changes(const uint8_t* b, int length, bool with_bank, bool real_time, Output& out) {
  const int head = with_bank ? 7 : 6;
  if (length < head) return SYSEX_BAD_LENGTH;
  const int count = b[head - 1];
  if (length != head + 4 * count) return SYSEX_BAD_LENGTH;
  const int program = b[head - 2];
  out.add(0, PE_TUNING_BANK, with_bank ? b[head - 3] : 0, 0);
  for (int i = 0; i < count; i++) {
    const uint8_t* entry = b + head + 4 * i;
    add_key_tuning(out, program, entry[0], entry + 1, real_time);
  }
  return SYSEX_TAKEN;
}

// 08 08 ff gg hh ss x 12 (cents + 64), or 08 09 ff gg hh (ss tt) x 12 (14 bits, 8192 = 0, +-100 cents).
SysexVerdict octave_tuning(const uint8_t* b, int length, bool two_bytes, Output& out) {
  const int width = two_bytes ? 2 : 1;
  if (length != 7 + 12 * width) return SYSEX_BAD_LENGTH;
  // ff: channels 15-16 in bits 0-1; gg: 8-14; hh: 1-7.
  const uint32_t mask = uint32_t(b[4] & 3) << 14 | uint32_t(b[5] & 0x7F) << 7 | (b[6] & 0x7F);
  for (int channel = 0; channel < MIDI_CHANNELS; channel++) {
    if (!((mask >> channel) & 1)) continue;
    for (int pitch_class = 0; pitch_class < 12; pitch_class++) {
      const uint8_t* v = b + 7 + width * pitch_class;
      // 5 x cents + 512: the 1-byte form exactly, the 2-byte one to 0.2 cent.
      const int value = two_bytes ? 512 + ((v[0] << 7 | v[1]) - 8192) * 500 / 8192 : 512 + 5 * (v[0] - 64);
      const int clamped = value < 0 ? 0 : value > 1023 ? 1023 : value;
      out.add(channel, PE_OCTAVE_TUNING, pitch_class << 3 | clamped >> 7, clamped & 127);
    }
  }
  return SYSEX_TAKEN;
}

SysexVerdict tuning_message(const uint8_t* b, int length, bool real_time, Output& out) {
  if (length < 4) return SYSEX_BAD_LENGTH;
  switch (b[3]) {
    case 0x01: return real_time ? SYSEX_UNKNOWN : bulk_dump(b, length, false, out);
    case 0x04: return real_time ? SYSEX_UNKNOWN : bulk_dump(b, length, true, out);
    case 0x02: return real_time ? note_changes(b, length, false, true, out) : SYSEX_UNKNOWN;
    case 0x07: return note_changes(b, length, true, real_time, out);
    case 0x08: return octave_tuning(b, length, false, out);
    case 0x09: return octave_tuning(b, length, true, out);
    default: return SYSEX_UNKNOWN;
  }
}

// ---- Universal messages ----

SysexVerdict general_midi(const uint8_t* b, int length, Output& out) {
  if (length != 4) return SYSEX_BAD_LENGTH;
  switch (b[3]) {
    case 0x01: out.add(0, PE_SYSTEM_RESET, RESET_GM, 0); return SYSEX_TAKEN;
    case 0x02: return SYSEX_TAKEN;  // GM off: the module's own mode, which is this one
    case 0x03: out.add(0, PE_SYSTEM_RESET, RESET_GM2, 0); return SYSEX_TAKEN;
    default: return SYSEX_UNKNOWN;
  }
}

// GM2 global parameter control: 04 05 sw pw vw slot... (pp vv)...; the
// reverb (slot 01 01) and chorus (01 02) types with one-byte widths.
SysexVerdict global_parameter(const uint8_t* b, int length, Output& out) {
  if (length < 9 || b[4] != 1 || b[5] != 1 || b[6] != 1) return length < 9 ? SYSEX_BAD_LENGTH : SYSEX_UNKNOWN;
  if (b[7] != 1 || (b[8] != 1 && b[8] != 2)) return SYSEX_UNKNOWN;
  if ((length - 9) % 2 != 0) return SYSEX_BAD_LENGTH;
  const bool reverb = b[8] == 1;
  for (int i = 9; i + 1 < length; i += 2)
    if (b[i] == 0) out.add(0, PE_EFFECT_SETTING, reverb ? EFFECT_REVERB_MACRO : EFFECT_CHORUS_MACRO, b[i + 1]);
  return SYSEX_TAKEN;
}

SysexVerdict device_control(const uint8_t* b, int length, Output& out) {
  if (length < 4) return SYSEX_BAD_LENGTH;
  if (b[3] == 0x05) return global_parameter(b, length, out);
  if (length != 6) return b[3] >= 0x01 && b[3] <= 0x04 ? SYSEX_BAD_LENGTH : SYSEX_UNKNOWN;
  switch (b[3]) {
    case 0x01: out.add(0, PE_MASTER_VOLUME, b[4], b[5]); return SYSEX_TAKEN;
    case 0x02: out.add(0, PE_MASTER_BALANCE, b[4], b[5]); return SYSEX_TAKEN;
    case 0x03: out.add(0, PE_MASTER_FINE_TUNING, b[4], b[5]); return SYSEX_TAKEN;
    case 0x04: out.add(0, PE_MASTER_COARSE_TUNING, b[4], b[5]); return SYSEX_TAKEN;
    default: return SYSEX_UNKNOWN;
  }
}

SysexVerdict universal(const uint8_t* b, int length, Output& out) {
  if (length < 3) return SYSEX_BAD_LENGTH;
  const bool real_time = b[0] == UNIVERSAL_REAL_TIME;
  switch (b[2]) {
    case 0x09: return real_time ? SYSEX_UNKNOWN : general_midi(b, length, out);
    case 0x04: return real_time ? device_control(b, length, out) : SYSEX_UNKNOWN;
    case 0x08: return tuning_message(b, length, real_time, out);
    default: return SYSEX_UNKNOWN;
  }
}

// ---- GS ----

constexpr uint32_t GS_RESET_ADDRESS = 0x40007F;

// The address `offset` bytes after a three-byte address of 7-bit bytes.
uint32_t next_address(uint32_t address, int offset) {
  uint32_t flat = (address >> 16 & 0x7F) << 14 | (address >> 8 & 0x7F) << 7 | (address & 0x7F);
  flat += uint32_t(offset);
  return (flat >> 14 & 0x7F) << 16 | (flat >> 7 & 0x7F) << 8 | (flat & 0x7F);
}

// One byte written at a GS address; false when the address is unknown.
bool gs_parameter(uint32_t address, uint8_t value, Output& out) {
  const uint8_t high = uint8_t(address >> 16), middle = uint8_t(address >> 8), low = uint8_t(address);
  if (high != 0x40) return false;
  if (middle == 0x00) {
    switch (low) {
      case 0x7F: return false;  // the reset: a message of its own (gs_message)
      case 0x04: return out.add(0, PE_MASTER_VOLUME, 0, value);
      case 0x05: return out.add(0, PE_MASTER_COARSE_TUNING, 0, value);  // key shift, 0x40 = none
      case 0x06: return out.add(0, PE_MASTER_BALANCE, 0, value);
      default: return false;
    }
  }
  if (middle == 0x01) {
    switch (low) {
      case 0x30: return out.add(0, PE_EFFECT_SETTING, EFFECT_REVERB_MACRO, value);
      case 0x33: return out.add(0, PE_EFFECT_SETTING, EFFECT_REVERB_LEVEL, value);
      case 0x38: return out.add(0, PE_EFFECT_SETTING, EFFECT_CHORUS_MACRO, value);
      case 0x3A: return out.add(0, PE_EFFECT_SETTING, EFFECT_CHORUS_LEVEL, value);
      default: return false;
    }
  }
  // Use for rhythm part: 0 melodic, 1 and 2 the two drum maps.
  if ((middle & 0xF0) == 0x10 && low == 0x15)
    return out.add(gs_part_channel(middle), PE_DRUM_PART, value != 0, 0);
  return false;
}

// 41 dd 42 12 aa aa aa data... cs: the checksum makes the address, data and
// itself add up to a multiple of 128.
SysexVerdict gs_message(const uint8_t* b, int length, Output& out) {
  if (length < 3 || b[2] != GS_MODEL) return SYSEX_UNKNOWN;
  if (length < 4 || b[3] != ROLAND_DATA_SET) return SYSEX_UNKNOWN;
  if (length < 9) return SYSEX_BAD_LENGTH;
  int sum = 0;
  for (int i = 4; i < length; i++) sum += b[i];
  if (sum % 128 != 0) return SYSEX_BAD_CHECKSUM;
  const uint32_t address = uint32_t(b[4]) << 16 | uint32_t(b[5]) << 8 | b[6];
  if (address == GS_RESET_ADDRESS) {  // exactly one byte, 0
    if (length != 9 || b[7] != 0) return SYSEX_UNKNOWN;
    out.add(0, PE_SYSTEM_RESET, RESET_GS, 0);
    return SYSEX_TAKEN;
  }
  // Several data bytes write the addresses that follow (7 bits a byte).
  bool known = false;
  for (int i = 7; i < length - 1; i++) known = gs_parameter(next_address(address, i - 7), b[i], out) || known;
  return known ? SYSEX_TAKEN : SYSEX_UNKNOWN;
}

// ---- XG ----

bool xg_parameter(uint32_t address, uint8_t value, Output& out) {
  const uint8_t high = uint8_t(address >> 16), middle = uint8_t(address >> 8), low = uint8_t(address);
  if (high == 0x00 && middle == 0x00) {
    switch (low) {
      case 0x7E: return value == 0x00 && out.add(0, PE_SYSTEM_RESET, RESET_XG, 0);
      case 0x7F: return value == 0x00 && out.add(0, PE_SYSTEM_RESET, RESET_XG, 0);  // all parameters reset
      case 0x04: return out.add(0, PE_MASTER_VOLUME, 0, value);
      case 0x06: return out.add(0, PE_MASTER_COARSE_TUNING, 0, value);  // transpose
      default: return false;
    }
  }
  // Part mode: 0 normal, 1..5 drum modes.
  if (high == 0x08 && middle < MIDI_CHANNELS && low == 0x07)
    return out.add(middle, PE_DRUM_PART, value != 0, 0);
  return false;
}

// 43 1n 4C aa aa aa data...: any device number n.
SysexVerdict xg_message(const uint8_t* b, int length, Output& out) {
  if (length < 3 || (b[1] & 0xF0) != XG_PARAMETER_CHANGE || b[2] != XG_MODEL) return SYSEX_UNKNOWN;
  if (length < 7) return SYSEX_BAD_LENGTH;
  const uint32_t address = uint32_t(b[3]) << 16 | uint32_t(b[4]) << 8 | b[5];
  bool known = false;
  for (int i = 6; i < length; i++) known = xg_parameter(next_address(address, i - 6), b[i], out) || known;
  return known ? SYSEX_TAKEN : SYSEX_UNKNOWN;
}

}  // namespace

int decode_sysex(const uint8_t* bytes, int length, PlayEvent* events, SysexVerdict* verdict) {
  if (length > 0 && bytes[length - 1] == SYSEX_END) length--;
  Output out{events, 0};
  SysexVerdict result = SYSEX_UNKNOWN;
  for (int i = 0; i < length; i++)
    if (bytes[i] & 0x80) length = 0;  // a status byte inside: no message of ours
  if (length < 1) {
    result = SYSEX_BAD_LENGTH;
  } else if (bytes[0] == UNIVERSAL_NON_REAL_TIME || bytes[0] == UNIVERSAL_REAL_TIME) {
    result = universal(bytes, length, out);
  } else if (bytes[0] == MAKER_ROLAND) {
    result = gs_message(bytes, length, out);
  } else if (bytes[0] == MAKER_YAMAHA) {
    result = xg_message(bytes, length, out);
  }
  if (result != SYSEX_TAKEN) out.count = 0;  // a message is taken whole or not at all
  *verdict = result;
  return out.count;
}

BankChoice chosen_bank(BankSelectMode mode, int msb, int lsb) {
  switch (mode) {
    case BANK_SELECT_XG:
      if (msb == 127 || msb == 126) return {0, 1};  // drum kits: the program chooses the kit
      return {lsb, 0};                              // MSB 0 (and 64, effects) melodic, LSB the variation
    case BANK_SELECT_GM2:
      if (msb == 120) return {0, 1};
      return {msb == 121 ? lsb : 0, 0};
    default:
      return {msb, -1};  // GS: MSB the variation; drums follow the part's assignment
  }
}

BankSelectMode bank_mode_after_reset(int reset_kind) {
  switch (reset_kind) {
    case RESET_XG: return BANK_SELECT_XG;
    case RESET_GM2: return BANK_SELECT_GM2;
    default: return BANK_SELECT_GS;
  }
}

int font_nrpn_generator(int nrpn_lsb, uint16_t* base) {
  static constexpr uint16_t STEPS[] = {100, 1000, 10000};
  if (nrpn_lsb >= 100) {
    if (nrpn_lsb <= 102 && *base <= 30000) *base = uint16_t(*base + STEPS[nrpn_lsb - 100]);
    return -1;
  }
  const int generator = *base + nrpn_lsb;
  *base = 0;
  return generator;
}

PlayEvent font_data_entry(int rpn_msb, int rpn_lsb, int controller, int value) {
  PlayEvent event{0, 0, PE_NONE, 0, 0};
  if (rpn_msb != 0 || rpn_lsb < RPN_BEND_RANGE || rpn_lsb > RPN_TUNING_BANK) return event;
  if (controller == CTL_DATA_ENTRY && rpn_lsb != RPN_BEND_RANGE) event.type = PE_PARAMETER_MSB;
  if (controller == CTL_DATA_ENTRY_LSB) event.type = PE_PARAMETER_LSB;
  event.a = uint8_t(rpn_lsb);
  event.b = uint8_t(value & 127);
  return event;
}

int bank_select_mode_named(const char* name) {
  static const char* const NAMES[] = {"auto", "gs", "xg", "gm2"};
  for (int mode = BANK_SELECT_AUTO; mode <= BANK_SELECT_GM2; mode++)
    if (name && std::strcmp(name, NAMES[mode]) == 0) return mode;
  return -1;
}
