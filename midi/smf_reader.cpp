// Standard MIDI File parser: the header, track chunks and events, made into
// tick list nodes (tick_list.cpp merges them).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <strings.h>

#include "base/files.h"
#include "base/message.h"
#include "instruments/soundfont.h"
#include "midi/midi_internal.h"

namespace {

constexpr uint32_t SKIP_CHUNK = 1024;  // bytes read per step when reading past data
constexpr int HEADER_LENGTH = 6;       // bytes of format, track count and division

enum StatusClass {
  CLASS_NOTE_OFF = 0,
  CLASS_NOTE_ON = 1,
  CLASS_KEY_PRESSURE = 2,
  CLASS_CONTROL = 3,
  CLASS_PROGRAM = 4,
  CLASS_CHANNEL_PRESSURE = 5,
  CLASS_PITCH_WHEEL = 6,
  CLASS_SYSTEM = 7,  // 0xF1-0xFE other than the meta and exclusive bytes
};

constexpr uint8_t SYSEX_CONTINUE = 0xF7;
constexpr uint8_t META_EVENT = 0xFF;
constexpr uint8_t META_COPYRIGHT = 2;
constexpr uint8_t META_MARKER = 6;
constexpr uint8_t META_TRACK_NAME = 3;
constexpr uint8_t META_LAST_TEXT = 15;
constexpr uint8_t META_END_OF_TRACK = 0x2F;
constexpr uint8_t META_TEMPO = 0x51;

TickEvent end_of_track_node;

const char* meta_label(int type) {
  switch (type) {
    case 1: return "Text: ";
    case 2: return "Copyright: ";
    case 3: return "Track name: ";
    case 4: return "Instrument: ";
    case 5: return "Lyric: ";
    case 6: return "Marker: ";
    case 7: return "Cue point: ";
    default: return "Text event: ";
  }
}

// 1 when a byte was read, 0 at the end of the stream or on an error.
int read_byte(ReaderState* reader, uint8_t* byte) {
  return reader->input && read_input(reader->input, byte, 1) == 1;
}

// A byte read without a check of its own: 0 when the stream has ended.
uint8_t read_raw_byte(ReaderState* reader) {
  uint8_t byte = 0;
  read_byte(reader, &byte);
  return byte;
}

uint8_t read_data_byte(ReaderState* reader) { return read_raw_byte(reader) & 0x7F; }

uint32_t big_endian_32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

uint16_t big_endian_16(const uint8_t* bytes) { return uint16_t(bytes[0] << 8 | bytes[1]); }

// Reads past count bytes. Stops at the first short read with one message, so
// that a length far beyond the end of the file is not reported kilobyte by
// kilobyte. 0, or -1 when the stream ended first.
int read_past(ReaderState* reader, uint32_t count) {
  char scratch[SKIP_CHUNK];
  while (count > 0) {
    uint32_t chunk = count < SKIP_CHUNK ? count : SKIP_CHUNK;
    if (!reader->input || read_input(reader->input, scratch, chunk) < chunk) {
      message(reader->messages, MSG_ERROR, LVL_NORMAL, "%s: skip: %s", reader->file_name,
              error_text(reader->input ? input_error(reader->input) : 0));
      return -1;
    }
    count -= chunk;
  }
  return 0;
}

// Delta-times add up as a 32-bit two's-complement sum (taken unsigned, so it
// cannot overflow): a delta of 2^32 - n, which files written with a negative
// delta hold, moves the track back by n ticks.
void advance_track_time(ReaderState* reader, uint32_t delta) {
  reader->track_time = int32_t(uint32_t(reader->track_time) + delta);
}

TickEvent* new_node(ReaderState* reader, int type, int a, int b, int channel) {
  TickEvent* node = allocate_tick_node(reader);
  const int track = reader->track_number < 0 ? 0 : reader->track_number > UINT16_MAX ? UINT16_MAX : reader->track_number;
  *node = TickEvent{reader->track_time, uint8_t(channel), uint8_t(type), uint8_t(a), uint8_t(b), nullptr,
                    uint16_t(track)};
  return node;
}

TickEvent* new_channel_node(ReaderState* reader, int type, int a, int b) {
  return new_node(reader, type, a, b, reader->running_channel);
}

// ---- Events ----

// Data entry (controller 6 or 38) under the parameter selected on the running channel.
TickEvent* data_entry(ReaderState* reader, int controller, int value) {
  int p = reader->parameter_p[reader->running_channel];
  int q = reader->parameter_q[reader->running_channel];
  if (reader->font_controllers && reader->parameter_kind == NON_REGISTERED && p == FONT_NRPN_MSB)
    return new_channel_node(reader, PE_GENERATOR_DATA, controller == CTL_DATA_ENTRY_LSB, value);
  if (controller == CTL_DATA_ENTRY_LSB) {  // only a font's voices take the LSBs, of a parameter the song chose
    if (reader->parameter_kind == NON_REGISTERED || !reader->parameter_chosen[reader->running_channel]) {
      message(reader->messages, MSG_INFO, LVL_DEBUG, "(Control %d: %d)", controller, value);
      return nullptr;
    }
    const PlayEvent made = font_data_entry(q, p, controller, value);
    return made.type == PE_NONE ? nullptr : new_channel_node(reader, made.type, made.a, made.b);
  }
  if (reader->parameter_kind == NON_REGISTERED) {
    message(reader->messages, MSG_INFO, LVL_DEBUG, "(Data entry (MSB) for NRPN %02x,%02x: %ld)", p, q,
            long(value));
    return nullptr;
  }
  if (p == 0 && q == 0) return new_channel_node(reader, PE_BEND_RANGE, value, 0);
  if (p == 127 && q == 127) return new_channel_node(reader, PE_BEND_RANGE, 2, 0);  // back to two semitones
  if (reader->font_controllers) {
    const PlayEvent made = font_data_entry(q, p, controller, value);
    if (made.type != PE_NONE) return new_channel_node(reader, made.type, made.a, made.b);
  }
  message(reader->messages, MSG_INFO, LVL_DEBUG, "(Data entry (MSB) for RPN %02x,%02x: %ld)", p, q,
          long(value));
  return nullptr;
}

void select_parameter(ReaderState* reader, uint8_t* byte, ParameterKind kind, int value) {
  byte[reader->running_channel] = uint8_t(value);
  reader->parameter_kind = kind;
  reader->parameter_chosen[reader->running_channel] = true;
}

// An NRPN LSB: while a font is in use, under its MSB, it may complete a generator's number.
TickEvent* select_font_generator(ReaderState* reader, int value) {
  select_parameter(reader, reader->parameter_q, NON_REGISTERED, value);
  const int channel = reader->running_channel;
  if (!reader->font_controllers || reader->parameter_p[channel] != FONT_NRPN_MSB) return nullptr;
  const int generator = font_nrpn_generator(value, &reader->nrpn_base[channel]);
  return generator >= 0 && generator < 128 ? new_channel_node(reader, PE_GENERATOR_SELECT, generator, 0) : nullptr;
}

// The node a controller makes, or null when it makes none.
TickEvent* control_change(ReaderState* reader, int number, int value) {
  switch (number) {
    case CTL_BANK_SELECT: return new_channel_node(reader, PE_BANK_SELECT, value, 0);
    case CTL_DATA_ENTRY: return data_entry(reader, CTL_DATA_ENTRY, value);
    case CTL_VOLUME: return new_channel_node(reader, PE_VOLUME, value, 0);
    case CTL_PANNING: return new_channel_node(reader, PE_PANNING, value, 0);
    case CTL_EXPRESSION: return new_channel_node(reader, PE_EXPRESSION, value, 0);
    case CTL_BANK_SELECT_LSB:
      if (reader->font_controllers) return new_channel_node(reader, PE_BANK_SELECT_LSB, value, 0);
      if (value == 0) return new_channel_node(reader, PE_BANK_SELECT, 0, 0);
      message(reader->messages, MSG_INFO, LVL_DEBUG, "(Strange: tone bank change 0x20%02x)", value);
      return nullptr;
    case CTL_SUSTAIN: return new_channel_node(reader, PE_SUSTAIN, value, 0);
    case CTL_NRPN_LSB: return select_font_generator(reader, value);
    case CTL_NRPN_MSB:
      select_parameter(reader, reader->parameter_p, NON_REGISTERED, value);
      reader->nrpn_base[reader->running_channel] = 0;
      return nullptr;
    case CTL_RPN_LSB: select_parameter(reader, reader->parameter_p, REGISTERED, value); return nullptr;
    case CTL_RPN_MSB: select_parameter(reader, reader->parameter_q, REGISTERED, value); return nullptr;
    case CTL_SOUND_OFF: return new_channel_node(reader, PE_SOUND_OFF, value, 0);
    case CTL_CONTROLLER_RESET: return new_channel_node(reader, PE_CONTROLLER_RESET, value, 0);
    case CTL_NOTES_OFF: return new_channel_node(reader, PE_NOTES_OFF, value, 0);
    default:
      if (reader->font_controllers && number == CTL_DATA_ENTRY_LSB) return data_entry(reader, number, value);
      if (reader->font_controllers && (number == CTL_MONO_ON || number == CTL_POLY_ON))
        return new_channel_node(reader, PE_MONO_MODE, number == CTL_MONO_ON, 0);
      if (reader->font_controllers && font_event_controller(number))
        return new_channel_node(reader, PE_CONTROLLER, number, value);
      message(reader->messages, MSG_INFO, LVL_DEBUG, "(Control %d: %d)", number, value);
      if (loop_controller(number)) return new_channel_node(reader, PE_LOOP_MARK, number, value);
      return nullptr;
  }
}

// A message of the running class and channel whose first data byte is read;
// the node it makes, or null when it makes none.
TickEvent* channel_message(ReaderState* reader, int first) {
  switch (reader->running_class) {
    case CLASS_NOTE_OFF: return new_channel_node(reader, PE_NOTE_OFF, first, read_data_byte(reader));
    case CLASS_NOTE_ON: return new_channel_node(reader, PE_NOTE_ON, first, read_data_byte(reader));
    case CLASS_KEY_PRESSURE: return new_channel_node(reader, PE_KEY_PRESSURE, first, read_data_byte(reader));
    case CLASS_CONTROL: return control_change(reader, first, read_data_byte(reader));
    case CLASS_PROGRAM: return new_channel_node(reader, PE_PROGRAM, first, 0);
    case CLASS_CHANNEL_PRESSURE:
      return reader->font_controllers ? new_channel_node(reader, PE_CHANNEL_PRESSURE, first, 0) : nullptr;
    case CLASS_PITCH_WHEEL: return new_channel_node(reader, PE_PITCH_BEND, first, read_data_byte(reader));
    default:
      message(reader->messages, MSG_ERROR, LVL_NORMAL, "*** Can't happen: status 0x%02X, channel 0x%02X",
              reader->running_class, reader->running_channel);
      return nullptr;
  }
}

// A system exclusive message of `length` bytes, read while a font is in use:
// the chain of nodes (linked by next) its events make, or null.
TickEvent* sysex_nodes(ReaderState* reader, uint32_t length) {
  if (length > uint32_t(SYSEX_KEPT)) {
    reader->sysex_ignored++;
    read_past(reader, length);
    return nullptr;
  }
  uint8_t bytes[SYSEX_KEPT];
  if (!reader->input || read_input(reader->input, bytes, length) != length) return nullptr;
  PlayEvent events[SYSEX_EVENTS_MAX];
  SysexVerdict verdict = SYSEX_TAKEN;
  const int count = decode_sysex(bytes, int(length), events, &verdict);
  if (verdict != SYSEX_TAKEN) reader->sysex_ignored++;
  TickEvent* first = nullptr;
  TickEvent* last = nullptr;
  for (int i = 0; i < count; i++) {
    TickEvent* node = new_node(reader, events[i].type, events[i].a, events[i].b, events[i].channel);
    (last ? last->next : first) = node;
    last = node;
  }
  return first;
}

// After the 0xFF byte: the tempo node, END_OF_TRACK, or null for a meta
// event that makes no node.
// Where a meta text of this type is kept for the song's tags: the first
// track's name is the title, and the first copyright notice is kept.
char* song_text_to_keep(ReaderState* reader, uint8_t type) {
  if (type == META_TRACK_NAME && reader->track_number == 0 && !reader->song_texts.title[0])
    return reader->song_texts.title;
  if (type == META_COPYRIGHT && !reader->song_texts.copyright[0]) return reader->song_texts.copyright;
  return nullptr;
}

// A marker's loop point: LOOP_TEXT_START or LOOP_TEXT_END, or 0 for any other text.
int loop_marker(const char* text) {
  if (strcasecmp(text, "loopStart") == 0) return LOOP_TEXT_START;
  if (strcasecmp(text, "loopEnd") == 0) return LOOP_TEXT_END;
  return 0;
}

TickEvent* meta_event(ReaderState* reader) {
  uint8_t type = read_raw_byte(reader);
  uint32_t length = read_varlen(reader);
  if (type == META_MARKER) {
    char text[SONG_TEXT_SIZE];
    if (show_meta_text(reader, length, meta_label(type), text) != 0) return nullptr;
    const int mark = loop_marker(text);
    return mark ? new_node(reader, PE_LOOP_MARK, mark, 0, 0) : nullptr;
  }
  if (type >= 1 && type <= META_LAST_TEXT) {
    show_meta_text(reader, length, meta_label(type), song_text_to_keep(reader, type));
    return nullptr;
  }
  if (type == META_END_OF_TRACK) return END_OF_TRACK;
  if (type == META_TEMPO) {
    // Exactly three bytes, whatever the length says; the low byte rides in the
    // channel field.
    uint8_t high = read_raw_byte(reader);
    uint8_t middle = read_raw_byte(reader);
    uint8_t low = read_raw_byte(reader);
    return new_node(reader, PE_TEMPO, high, middle, low);
  }
  message(reader->messages, MSG_INFO, LVL_DEBUG, "(Meta event type 0x%02x, length %ld)", type, long(length));
  read_past(reader, length);
  return nullptr;
}

// ---- Header ----

struct SongHeader {
  int format;       // 0, 1 or 2
  int track_count;  // signed 16-bit as in the file
  int divisions;    // ticks per quarter note, above 0
};

int report_short_header(ReaderState* reader) {
  int error = input_error(reader->input);
  if (error) {
    message(reader->messages, MSG_ERROR, LVL_NORMAL, "%s: %s", reader->file_name, error_text(error));
  } else {
    message(reader->messages, MSG_ERROR, LVL_NORMAL, "%s: Not a MIDI file!", reader->file_name);
  }
  return -1;
}

// Ticks per quarter note, or 0 for a division that gives no tick rate. With
// bit 15 set the high byte is minus the frames per second and the low byte
// the ticks per frame.
int convert_division(uint16_t division) {
  if (!(division & 0x8000)) return division;
  int frames_per_second = -int(int8_t(division >> 8));
  return frames_per_second * (division & 0xFF);
}

// 0, or -1 after reporting why the file is refused.
int read_song_header(ReaderState* reader, SongHeader* header) {
  char id[4];
  uint8_t length_bytes[4];
  if (read_input(reader->input, id, 4) != 4 || read_input(reader->input, length_bytes, 4) != 4)
    return report_short_header(reader);
  uint32_t length = big_endian_32(length_bytes);
  if (std::memcmp(id, "MThd", 4) != 0 || length < HEADER_LENGTH) {
    message(reader->messages, MSG_ERROR, LVL_NORMAL, "%s: Not a MIDI file!", reader->file_name);
    return -1;
  }
  uint8_t fields[HEADER_LENGTH];
  if (read_input(reader->input, fields, HEADER_LENGTH) != HEADER_LENGTH) return report_short_header(reader);
  uint16_t format = big_endian_16(fields);
  int16_t track_count = int16_t(big_endian_16(fields + 2));
  uint16_t division = big_endian_16(fields + 4);
  if (length > HEADER_LENGTH) {
    message(reader->messages, MSG_WARNING, LVL_NORMAL, "%s: MIDI file header size %ld bytes",
            reader->file_name, long(length));
    read_past(reader, length - HEADER_LENGTH);
  }
  if (format > 2) {
    message(reader->messages, MSG_ERROR, LVL_NORMAL, "%s: Unknown MIDI file format %d", reader->file_name,
            int(int16_t(format)));
    return -1;
  }
  int divisions = convert_division(division);
  if (divisions <= 0) {
    message(reader->messages, MSG_ERROR, LVL_NORMAL, "%s: Invalid time division 0x%04x", reader->file_name,
            division);
    return -1;
  }
  message(reader->messages, MSG_INFO, LVL_VERBOSE, "Format: %d  Tracks: %d  Divisions: %d", int(format),
          int(track_count), divisions);
  *header = SongHeader{format, track_count, divisions};
  return 0;
}

// 0 when every track the format asks for was read.
int read_tracks(ReaderState* reader, const SongHeader& header) {
  if (header.format == 0) return read_track_chunk(reader, 0);  // one track, whatever the count says
  int append = header.format == 2;
  for (int track = 0; track < header.track_count; track++)
    if (read_track_chunk(reader, append) != 0) return -1;
  return 0;
}

}  // namespace

TickEvent* const END_OF_TRACK = &end_of_track_node;

ReaderState* new_reader_state() { return new (std::nothrow) ReaderState{}; }

void delete_reader_state(ReaderState* reader) {
  if (!reader) return;  // a synthesizer whose reader could not be made
  free_tick_list(reader);
  free_song_timing(reader);
  delete reader;
}

void set_reader_messages(ReaderState* reader, const MessageTarget* messages) { reader->messages = messages; }

void begin_song(ReaderState* reader, const SongSource& song, bool fonts_in_use) {
  free_tick_list(reader);
  free_song_timing(reader);
  reader->input = song.stream;
  reader->file_name = song.name;
  reader->sample_rate = song.sample_rate;
  reader->track_time = 0;
  reader->track_number = -1;
  reader->song_texts = SongTexts{};
  reader->font_controllers = fonts_in_use;
  reader->sysex_ignored = 0;
}

PlayEvent* read_song(ReaderState* reader, const Settings& settings, BankState* banks, const SongSource& song,
                     int* event_count, int32_t* total_samples) {
  *event_count = 0;
  *total_samples = 0;
  begin_song(reader, song, soundfonts_in_use(banks));
  PlayEvent* list = nullptr;
  SongHeader header{};
  if (read_song_header(reader, &header) == 0) {
    reader->list_head = reader->list_tail = new_node(reader, PE_NONE, 0, 0, 0);  // at tick 0, always first
    reader->node_count = 1;
    const bool tracks_read = read_tracks(reader, header) == 0;
    if (reader->sysex_ignored > 0)
      message(reader->messages, MSG_INFO, LVL_VERBOSE,
              "%s: %d system exclusive messages ignored (bad checksum, wrong length or unknown address)",
              reader->file_name, int(reader->sysex_ignored));
    if (tracks_read) {
      list = build_play_list(reader, settings, banks, header.divisions, event_count, total_samples);
    } else {
      free_tick_list(reader);
    }
  }
  reader->input = nullptr;  // the caller closes the stream
  reader->file_name = nullptr;
  return list;
}

int read_track_chunk(ReaderState* reader, int append) {
  reader->track_number++;
  if (append) {
    merge_pending_runs(reader);
    reader->track_time = reader->list_tail ? reader->list_tail->time : 0;
  } else {
    reader->track_time = 0;
  }
  char id[4];
  uint8_t length[4];  // not used: a track ends at its end-of-track event
  if (!reader->input || read_input(reader->input, id, 4) != 4 || read_input(reader->input, length, 4) != 4) {
    message(reader->messages, MSG_ERROR, LVL_NORMAL, "%s: Can't read track header.", reader->file_name);
    return -1;
  }
  if (std::memcmp(id, "MTrk", 4) != 0) {
    message(reader->messages, MSG_ERROR, LVL_NORMAL, "%s: Corrupt MIDI file.", reader->file_name);
    return -2;
  }
  TickEvent* first = nullptr;
  TickEvent* last = nullptr;
  int result = 0;
  for (;;) {
    TickEvent* node = read_midi_event(reader);
    if (node == END_OF_TRACK) break;
    if (!node) {
      result = -2;
      break;
    }
    if (last && node->time < last->time) reader->list_unordered = true;
    (last ? last->next : first) = node;
    last = node;
    while (last->next) {  // a system exclusive message's several nodes
      last = last->next;
      reader->node_count++;
    }
    if (++reader->node_count > MAX_TICK_NODES) {
      message(reader->messages, MSG_ERROR, LVL_NORMAL, "%s: Too many events", reader->file_name);
      result = -2;
      break;
    }
  }
  // A failed track's nodes join the list too, so that freeing the list frees them.
  if (first) add_track_run(reader, first, last, append);
  return result;
}

TickEvent* read_midi_event(ReaderState* reader) {
  for (;;) {
    advance_track_time(reader, read_varlen(reader));
    uint8_t byte = 0;
    if (!read_byte(reader, &byte)) {
      message(reader->messages, MSG_ERROR, LVL_NORMAL, "%s: read_midi_event: %s", reader->file_name,
              error_text(reader->input ? input_error(reader->input) : 0));
      return nullptr;
    }
    if (byte == SYSEX_START && reader->font_controllers) {
      if (TickEvent* nodes = sysex_nodes(reader, read_varlen(reader))) return nodes;
      continue;
    }
    if (byte == SYSEX_START || byte == SYSEX_CONTINUE) {
      read_past(reader, read_varlen(reader));
      continue;
    }
    if (byte == META_EVENT) {
      if (TickEvent* node = meta_event(reader)) return node;
      continue;
    }
    int first = byte;
    if (byte & 0x80) {
      reader->running_channel = byte & 0x0F;
      reader->running_class = (byte >> 4) - 8;
      first = read_data_byte(reader);
    }
    if (TickEvent* node = channel_message(reader, first)) return node;
  }
}

uint32_t read_varlen(ReaderState* reader) {
  uint32_t sum = 0;
  uint8_t byte = 0;
  while (read_byte(reader, &byte)) {
    sum += byte & 0x7F;
    if (!(byte & 0x80)) return sum;
    sum <<= 7;
  }
  return sum;  // the stream ended inside the quantity
}

int show_meta_text(ReaderState* reader, uint32_t length, const char* label, char* keep) {
  uint32_t shown = length < MAX_META_TEXT ? length : MAX_META_TEXT;
  auto* text = static_cast<char*>(checked_alloc(size_t{shown} + 1));
  if (!reader->input || read_input(reader->input, text, shown) != shown) {
    std::free(text);
    return -1;
  }
  text[shown] = '\0';
  for (uint32_t i = 0; i < shown; i++) {
    auto byte = uint8_t(text[i]);
    if (byte < 0x20 || byte >= 0x80) text[i] = '.';
  }
  message(reader->messages, MSG_TEXT, LVL_VERBOSE, "%s%s", label, text);
  if (keep) std::snprintf(keep, SONG_TEXT_SIZE, "%s", text);
  std::free(text);
  return read_past(reader, length - shown);
}

void reset_midi_reader(ReaderState* reader) {
  free_tick_list(reader);
  free_song_timing(reader);
  reader->input = nullptr;
  reader->track_time = 0;
  reader->running_class = 0;
  reader->running_channel = 0;
  std::memset(reader->parameter_p, 0, sizeof reader->parameter_p);
  std::memset(reader->parameter_q, 0, sizeof reader->parameter_q);
  std::memset(reader->parameter_chosen, 0, sizeof reader->parameter_chosen);
  std::memset(reader->nrpn_base, 0, sizeof reader->nrpn_base);
  reader->parameter_kind = REGISTERED;
  reader->samples_per_tick = 0;
  reader->tick_fraction = 0;
}

const char* event_name(int type) {
  switch (type) {
    case PE_NONE: return "PE_NONE";
    case PE_NOTE_ON: return "PE_NOTE_ON";
    case PE_NOTE_OFF: return "PE_NOTE_OFF";
    case PE_KEY_PRESSURE: return "PE_KEY_PRESSURE";
    case PE_VOLUME: return "PE_VOLUME";
    case PE_PANNING: return "PE_PANNING";
    case PE_SUSTAIN: return "PE_SUSTAIN";
    case PE_EXPRESSION: return "PE_EXPRESSION";
    case PE_PITCH_BEND: return "PE_PITCH_BEND";
    case PE_PROGRAM: return "PE_PROGRAM";
    case PE_TEMPO: return "PE_TEMPO";
    case PE_BEND_RANGE: return "PE_BEND_RANGE";
    case PE_SOUND_OFF: return "PE_SOUND_OFF";
    case PE_CONTROLLER_RESET: return "PE_CONTROLLER_RESET";
    case PE_NOTES_OFF: return "PE_NOTES_OFF";
    case PE_BANK_SELECT: return "PE_BANK_SELECT";
    case PE_CONTROLLER: return "PE_CONTROLLER";
    case PE_CHANNEL_PRESSURE: return "PE_CHANNEL_PRESSURE";
    case PE_SYSTEM_RESET: return "PE_SYSTEM_RESET";
    case PE_DRUM_PART: return "PE_DRUM_PART";
    case PE_BANK_SELECT_LSB: return "PE_BANK_SELECT_LSB";
    case PE_MASTER_VOLUME: return "PE_MASTER_VOLUME";
    case PE_MASTER_BALANCE: return "PE_MASTER_BALANCE";
    case PE_MASTER_FINE_TUNING: return "PE_MASTER_FINE_TUNING";
    case PE_MASTER_COARSE_TUNING: return "PE_MASTER_COARSE_TUNING";
    case PE_EFFECT_SETTING: return "PE_EFFECT_SETTING";
    case PE_PARAMETER_MSB: return "PE_PARAMETER_MSB";
    case PE_PARAMETER_LSB: return "PE_PARAMETER_LSB";
    case PE_TUNING_KEY: return "PE_TUNING_KEY";
    case PE_TUNING_PITCH: return "PE_TUNING_PITCH";
    case PE_OCTAVE_TUNING: return "PE_OCTAVE_TUNING";
    case PE_MONO_MODE: return "PE_MONO_MODE";
    case PE_GENERATOR_SELECT: return "PE_GENERATOR_SELECT";
    case PE_GENERATOR_DATA: return "PE_GENERATOR_DATA";
    case PE_TUNING_BANK: return "PE_TUNING_BANK";
    case PE_LOOP_MARK: return "PE_LOOP_MARK";
    case PE_END: return "PE_END";
    default: return "?";
  }
}

const SongTexts& last_song_texts(const ReaderState* reader) { return reader->song_texts; }

const SongTiming& last_song_timing(const ReaderState* reader) { return reader->timing; }
