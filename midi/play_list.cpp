// Play list construction: ticks to output samples, bank and program tracking,
// instrument marking.
#include <cstdint>
#include <cstdlib>

#include "base/files.h"
#include "base/message.h"
#include "base/settings.h"
#include "instruments/instruments.h"
#include "instruments/soundfont.h"
#include "midi/midi_internal.h"

namespace {

// 65536 / 1,000,000: microseconds per quarter to seconds, and 16.16 fixed point.
constexpr double TICK_RATE_SCALE = 0.065536;
constexpr int FRACTION_BITS = 16;
constexpr uint64_t FRACTION_MASK = (uint64_t{1} << FRACTION_BITS) - 1;
// The largest 16.16 rate whose integer part fits in samples_per_tick.
constexpr int64_t LARGEST_TICK_RATE = (int64_t{INT32_MAX} << FRACTION_BITS) | int64_t(FRACTION_MASK);

enum LeadIn { LEAD_IN_OVER = 0, FIRST_NOTE_MET = 1, NO_NOTE_YET = 2 };

// Working state of one construction.
struct Construction {
  ReaderState* reader;       // its tick rate
  const Settings* settings;  // drum and quiet channels, default program
  BankState* banks;          // where the slots played are marked
  int tone_bank[MIDI_CHANNELS];
  int drum_set[MIDI_CHANNELS];
  int program[MIDI_CHANNELS];  // 0..127, or -1 while the default patch plays everything
  LeadIn lead_in;
  // While a font is in use, bank select waits for the program change and
  // the song's messages may turn a channel into a drum channel or back.
  bool fonts;
  BankSelectMode song_mode;      // by the last reset (the setting's auto)
  int bank_msb[MIDI_CHANNELS];
  int bank_lsb[MIDI_CHANNELS];
  int drums[MIDI_CHANNELS];      // 1 drums, 0 melodic, -1 as the settings say
  int32_t sample_time;     // output samples from the song's start
  uint32_t fraction_sum;   // 1/65536 sample, 0..65535 between nodes
  int32_t previous_tick;
  // The tempo map (SongTiming::beats) alongside the sample times.
  int32_t tempo;           // microseconds per quarter note
  int64_t beat_total;      // ticks x tempo from tick 0, saturating
  int64_t beat_origin;     // beat_total at the first note
  int64_t last_beat;       // of the event made last: the map never goes back
  int32_t tick_first_event;  // index of the first play event at previous_tick
  SongTiming* timing;
};

bool channel_in(uint32_t mask, int channel) { return channel < 32 && ((mask >> channel) & 1); }

void mark_wanted(BankTable* table, int slot) {
  if (!table || slot < 0 || slot >= BANK_SLOTS) return;
  BankEntry& entry = table->entry[slot];
  if (!entry.loaded_instrument) entry.loaded_instrument = WANTED_MARK;
}

// The table of a bank number that is defined, else after the warning bank 0.
int defined_or_zero(const Construction& c, BankTable* const* list, int number, const char* warning) {
  if (list[number]) return number;
  message(c.reader->messages, MSG_WARNING, LVL_VERBOSE, warning, number);
  return 0;
}

bool plays_drums(const Construction& c, int channel) {
  if (c.drums[channel] >= 0) return c.drums[channel] != 0;
  return channel_in(c.settings->drum_channels, channel);
}

// A font song's program change: the bank chosen by bank select comes with
// it. One that changes nothing (the same program, bank and kind of channel)
// is left out, as in a song for patches; the engine takes the same steps.
bool font_program_passes(Construction& c, const TickEvent& node) {
  const int channel = node.channel;
  const BankSelectMode mode =
      c.settings->bank_select != BANK_SELECT_AUTO ? BankSelectMode(c.settings->bank_select) : c.song_mode;
  const BankChoice choice = chosen_bank(mode, c.bank_msb[channel], c.bank_lsb[channel]);
  const bool drums_before = plays_drums(c, channel);
  if (choice.drums >= 0) c.drums[channel] = choice.drums;
  const bool drums = plays_drums(c, channel);
  if (drums) {
    const int kit = c.banks->drum_set_list[node.a] ? node.a : 0;
    const bool same = drums_before && kit == c.drum_set[channel];
    c.drum_set[channel] = kit;
    return !same;
  }
  const int bank = choice.bank >= 0 && choice.bank < BANK_COUNT ? choice.bank : 0;
  const int tone_bank = c.banks->tone_bank_list[bank] ? bank : 0;
  if (c.program[channel] == -1) return false;  // the default patch plays every program
  const bool same = !drums_before && tone_bank == c.tone_bank[channel] && node.a == c.program[channel];
  c.tone_bank[channel] = tone_bank;
  c.program[channel] = node.a;
  return !same;
}

void font_reset_seen(Construction& c, const TickEvent& node) {
  c.song_mode = bank_mode_after_reset(node.a);
  for (int channel = 0; channel < MIDI_CHANNELS; channel++) {
    c.bank_msb[channel] = c.bank_lsb[channel] = 0;
    c.drums[channel] = -1;
    c.tone_bank[channel] = c.drum_set[channel] = 0;
    if (c.program[channel] != -1) c.program[channel] = c.settings->default_program;
  }
}

bool program_passes(Construction& c, TickEvent& node) {
  if (c.fonts) return font_program_passes(c, node);
  int channel = node.channel;
  if (channel_in(c.settings->drum_channels, channel)) {
    node.a = uint8_t(defined_or_zero(c, c.banks->drum_set_list, node.a, "Drum set %d is undefined"));
    if (node.a == c.drum_set[channel]) return false;
    c.drum_set[channel] = node.a;
    return true;
  }
  if (c.program[channel] == -1 || c.program[channel] == node.a) return false;
  c.program[channel] = node.a;
  return true;
}

bool bank_select_passes(Construction& c, TickEvent& node) {
  int channel = node.channel;
  if (c.fonts) {  // kept for the next program change
    c.bank_msb[channel] = node.a;
    return true;
  }
  if (channel_in(c.settings->drum_channels, channel)) return false;
  node.a = uint8_t(defined_or_zero(c, c.banks->tone_bank_list, node.a, "Tone bank %d is undefined"));
  if (node.a == c.tone_bank[channel]) return false;
  c.tone_bank[channel] = node.a;
  return true;
}

void note_on_seen(Construction& c, const TickEvent& node) {
  if (c.lead_in != LEAD_IN_OVER) c.lead_in = FIRST_NOTE_MET;
  int channel = node.channel;
  if (c.fonts ? plays_drums(c, channel) : channel_in(c.settings->drum_channels, channel)) {
    mark_wanted(c.banks->drum_set_list[c.drum_set[channel]], node.a);
    mark_font_note(c.banks, DRUM_SET, c.drum_set[channel], node.a, node.a, node.b);
    if (c.fonts && c.drum_set[channel] != 0) {  // a note the kit lacks plays from the standard kit
      mark_wanted(c.banks->drum_set_list[0], node.a);
      mark_font_note(c.banks, DRUM_SET, 0, node.a, node.a, node.b);
    }
  } else if (c.program[channel] != -1) {
    mark_wanted(c.banks->tone_bank_list[c.tone_bank[channel]], c.program[channel]);
    mark_font_note(c.banks, TONE_BANK, c.tone_bank[channel], c.program[channel], node.a, node.b);
  }
}

// Whether a node goes into the play list; may change its a byte and the
// channel's tracking.
bool node_passes(Construction& c, TickEvent& node) {
  if (node.type == PE_TEMPO) return false;  // its channel field is no channel
  if (global_event(node.type)) {
    if (node.type == PE_SYSTEM_RESET) font_reset_seen(c, node);
    return true;
  }
  if (channel_in(c.settings->quiet_channels, node.channel)) return false;
  switch (node.type) {
    case PE_DRUM_PART: c.drums[node.channel] = node.a; return true;
    case PE_BANK_SELECT_LSB: c.bank_lsb[node.channel] = node.a; return true;
    case PE_PROGRAM: return program_passes(c, node);
    case PE_BANK_SELECT: return bank_select_passes(c, node);
    case PE_NOTE_ON: note_on_seen(c, node); return true;
    default: return true;
  }
}

int32_t saturated(int64_t time) {
  return time > INT32_MAX ? INT32_MAX : time < INT32_MIN ? INT32_MIN : int32_t(time);
}

// Moves the sample time to a node's tick. Until the first note the time stays
// at 0; the fraction of a sample left over carries to the next step. The
// fraction's product and accumulator are unsigned 32-bit and wrap: a step back
// (a delta read as ticks back) multiplies the fraction as a huge unsigned
// count, whose carry moves the time on. The whole samples are counted in 64
// bits, so that a time beyond int32 stops at its largest value.
void advance_time(Construction& c, int32_t tick) {
  const int64_t delta = int64_t{tick} - c.previous_tick;
  if (delta != 0 && c.lead_in == LEAD_IN_OVER) {
    c.fraction_sum += uint32_t(delta) * uint32_t(c.reader->tick_fraction);
    const int64_t samples = int64_t{c.reader->samples_per_tick} * delta + (c.fraction_sum >> FRACTION_BITS);
    c.fraction_sum &= uint32_t(FRACTION_MASK);
    c.sample_time = saturated(c.sample_time + samples);
  } else if (c.lead_in == FIRST_NOTE_MET) {
    c.lead_in = LEAD_IN_OVER;
  }
}

int32_t node_tempo(const TickEvent& node) { return node.a << 16 | node.b << 8 | node.channel; }

int64_t saturated_sum(int64_t a, int64_t b) {
  if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
  if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
  return a + b;
}

// The tempo map at a tick from the previous node's on, as advance_time moves
// the sample time (nothing before the first note).
int64_t beat_at(const Construction& c, int32_t tick) {
  const int64_t total = saturated_sum(c.beat_total, (int64_t{tick} - c.previous_tick) * c.tempo);
  if (c.lead_in == NO_NOTE_YET) return 0;
  const int64_t beat = c.lead_in == FIRST_NOTE_MET ? 0 : saturated_sum(total, -c.beat_origin);
  return beat > c.last_beat ? beat : c.last_beat;
}

// Moves the tempo map to a node's tick, before advance_time ends the lead-in.
void advance_beats(Construction& c, int32_t tick) {
  const int64_t beat = beat_at(c, tick);
  c.beat_total = saturated_sum(c.beat_total, (int64_t{tick} - c.previous_tick) * c.tempo);
  if (c.lead_in == FIRST_NOTE_MET) c.beat_origin = c.beat_total;
  c.last_beat = beat;
}

// Whether a node is a loop controller or marker.
bool loop_mark_node(const TickEvent& node) {
  return node.type == PE_LOOP_MARK || (node.type == PE_CONTROLLER && loop_controller(node.a));
}

// Keeps the first mark of a kind: where it stands in the list, in samples and
// in the tempo map. An end counts only after its start.
void keep_loop_mark(Construction& c, const TickEvent& node, int count, int kind, int start_kind) {
  LoopMark& mark = c.timing->marks[kind];
  if (mark.found || (start_kind >= 0 && !c.timing->marks[start_kind].found)) return;
  Construction trial = c;  // a mark node takes no part in the times of the others
  mark.beat = beat_at(trial, node.time);
  advance_time(trial, node.time);
  mark.found = true;
  mark.value = node.b;
  mark.event = node.time == c.previous_tick ? c.tick_first_event : count;
  mark.time = trial.sample_time;
}

// A track's 116 opens its loop (one at a time), its next 117 closes it.
void open_track_loop(Construction& c, const TickEvent& node) {
  SongTiming& t = *c.timing;
  for (int i = 0; i < t.track_loop_count; i++)
    if (t.track_loops[i].track == node.track && t.track_loops[i].end_tick < 0) return;
  if (t.track_loop_count == MAX_TRACK_LOOPS) return;
  t.track_loops[t.track_loop_count++] = TrackLoop{node.track, node.b, node.time, -1};
}

void close_track_loop(Construction& c, const TickEvent& node) {
  SongTiming& t = *c.timing;
  for (int i = 0; i < t.track_loop_count; i++) {
    TrackLoop& loop = t.track_loops[i];
    if (loop.track != node.track || loop.end_tick >= 0) continue;
    loop.end_tick = node.time;
    if (loop.end_tick <= loop.start_tick) t.track_loops[i--] = t.track_loops[--t.track_loop_count];  // empty
    return;
  }
}

// Loops never closed do not count.
void drop_open_track_loops(SongTiming& t) {
  for (int i = 0; i < t.track_loop_count; i++)
    if (t.track_loops[i].end_tick < 0) t.track_loops[i--] = t.track_loops[--t.track_loop_count];
}

void keep_tempo_mark(Construction& c, const TickEvent& node) {
  SongTiming& t = *c.timing;
  t.tempos[t.tempo_count++] = TempoMark{node.time, node_tempo(node), c.beat_total};
}

void note_loop_mark(Construction& c, const TickEvent& node, int count) {
  if (!loop_mark_node(node)) return;
  switch (node.a) {
    case 110: keep_loop_mark(c, node, count, MARK_CC110, -1); break;
    case 111:
      keep_loop_mark(c, node, count, MARK_CC111_AFTER_110, MARK_CC110);
      keep_loop_mark(c, node, count, MARK_CC111, -1);
      break;
    case 116:
      keep_loop_mark(c, node, count, MARK_CC116, -1);
      open_track_loop(c, node);
      break;
    case 117:
      keep_loop_mark(c, node, count, MARK_CC117, MARK_CC116);
      close_track_loop(c, node);
      break;
    case 118: keep_loop_mark(c, node, count, MARK_CC118, -1); break;
    case 119: keep_loop_mark(c, node, count, MARK_CC119, MARK_CC118); break;
    case LOOP_TEXT_START: keep_loop_mark(c, node, count, MARK_TEXT_START, -1); break;
    case LOOP_TEXT_END: keep_loop_mark(c, node, count, MARK_TEXT_END, MARK_TEXT_START); break;
    default: break;
  }
}

Construction start_construction(ReaderState* reader, const Settings& settings, BankState* banks) {
  Construction c{};
  c.reader = reader;
  c.settings = &settings;
  c.banks = banks;
  const int program = settings.default_program;
  for (int channel = 0; channel < MIDI_CHANNELS; channel++)
    c.program[channel] = program >= -1 && program < BANK_SLOTS ? program : 0;
  c.lead_in = NO_NOTE_YET;
  c.fonts = soundfonts_in_use(banks);
  c.song_mode = BANK_SELECT_GS;
  for (int& d : c.drums) d = -1;
  c.tempo = DEFAULT_TEMPO;
  return c;
}

}  // namespace

void set_tick_rate(ReaderState* reader, int32_t tempo, int divisions) {
  const int32_t rate = reader->sample_rate;
  double value = divisions > 0 ? double(rate) * tempo * TICK_RATE_SCALE / divisions : 0.0;
  int64_t fixed = 0;  // 16.16 output samples per tick
  if (value >= double(LARGEST_TICK_RATE)) {
    fixed = LARGEST_TICK_RATE;
  } else if (value > 0) {
    fixed = int64_t(value);
  }
  reader->samples_per_tick = int32_t(fixed >> FRACTION_BITS);
  reader->tick_fraction = int32_t(uint64_t(fixed) & FRACTION_MASK);
  message(reader->messages, MSG_INFO, LVL_DEBUG, "Samples per delta-t: %d (correction %d)",
          reader->samples_per_tick, reader->tick_fraction);
}

PlayEvent* build_play_list(ReaderState* reader, const Settings& settings, BankState* banks, int divisions,
                           int* event_count, int32_t* total_samples) {
  Construction c = start_construction(reader, settings, banks);
  set_tick_rate(reader, DEFAULT_TEMPO, divisions);
  TickEvent* node = tick_list_head(reader);
  // Every node at most once, and PE_END: at most MAX_TICK_NODES + 1.
  size_t places = size_t(tick_list_count(reader)) + 1;
  auto* list = static_cast<PlayEvent*>(checked_large_alloc(places * sizeof(PlayEvent)));
  free_song_timing(reader);
  c.timing = &reader->timing;
  c.timing->beats = static_cast<int64_t*>(checked_large_alloc(places * sizeof(int64_t)));
  c.timing->ticks = static_cast<int32_t*>(checked_large_alloc(places * sizeof(int32_t)));
  c.timing->tracks = static_cast<uint16_t*>(checked_large_alloc(places * sizeof(uint16_t)));
  size_t tempo_changes = 1;
  for (const TickEvent* n = node; n; n = n->next) tempo_changes += n->type == PE_TEMPO;
  c.timing->tempos = static_cast<TempoMark*>(checked_large_alloc(tempo_changes * sizeof(TempoMark)));
  c.timing->tempos[c.timing->tempo_count++] = TempoMark{0, DEFAULT_TEMPO, 0};
  c.timing->divisions = divisions;
  int count = 0;
  for (; node; node = node->next) {
    message(reader->messages, MSG_INFO, LVL_TRACE, "%6d: ch %2d: event %d (%d,%d)", node->time,
            node->channel + 1, node->type, node->a, node->b);
    note_loop_mark(c, *node, count);
    if (node->type == PE_LOOP_MARK) continue;
    bool passes = node_passes(c, *node);
    if (node->time != c.previous_tick) c.tick_first_event = count;
    advance_beats(c, node->time);
    advance_time(c, node->time);
    if (node->type == PE_TEMPO) {
      set_tick_rate(reader, node_tempo(*node), divisions);
      c.tempo = node_tempo(*node);
      keep_tempo_mark(c, *node);
    }
    if (passes) {
      c.timing->ticks[count] = node->time;
      c.timing->tracks[count] = node->track;
      c.timing->beats[count] = c.last_beat;
      list[count++] = PlayEvent{c.sample_time, node->channel, node->type, node->a, node->b};
    }
    c.previous_tick = node->time;
  }
  c.timing->ticks[count] = c.previous_tick;
  c.timing->tracks[count] = 0;
  c.timing->beats[count] = c.last_beat;
  list[count++] = PlayEvent{c.sample_time, 0, PE_END, 0, 0};
  c.timing->events = count;
  c.timing->beat_origin = c.beat_origin;
  drop_open_track_loops(*c.timing);
  free_tick_list(reader);
  *event_count = count;
  *total_samples = c.sample_time;
  return list;
}

void free_song_timing(ReaderState* reader) {
  std::free(reader->timing.beats);
  std::free(reader->timing.ticks);
  std::free(reader->timing.tracks);
  std::free(reader->timing.tempos);
  reader->timing = SongTiming{};
}
