// Song control: the tempo factor (event times from the song's tempo map),
// transposition, channel mutes, the output gain and the song's loop, applied
// between the play list and the channels by both event loops.
#include "engine/song_control.h"

#include <cstring>

#include "base/settings.h"
#include "engine/engine_internal.h"
#include "instruments/soundfont.h"

namespace {

constexpr int64_t MICROSECONDS = 1000000;
// Products of a tempo map value, a rate and a factor need up to 96 bits.
__extension__ typedef unsigned __int128 Wide;
__extension__ typedef __int128 SignedWide;
// What a gain of 1.0 stands for: the default amplification, as the panel's
// volume (and its media players' Volume) counts it.
const double DEFAULT_AMPLIFICATION_PERCENT = Settings{}.amplification;

constexpr const char* loop_style_names[LOOP_STYLES] = {"auto", "markers", "cc111", "cc110",
                                                       "cc116", "cc118", "none"};

// Output samples of a tempo map value at a factor (16.16): beat x rate /
// (divisions x 10^6 x factor), rounded down, in exact integers.
int32_t beat_samples(int64_t beat, int32_t rate, int32_t divisions, uint32_t factor) {
  if (beat <= 0 || divisions <= 0 || factor == 0) return 0;
  const Wide numerator = (Wide)uint64_t(beat) * uint64_t(rate) << TEMPO_FRACTION_BITS;
  const Wide denominator = (Wide)uint64_t(divisions) * MICROSECONDS * factor;
  const Wide samples = numerator / denominator;
  return samples > INT32_MAX ? INT32_MAX : int32_t(samples);
}

// The tempo map value of samples at a factor, rounded down: the inverse of beat_samples.
int64_t samples_beat(int64_t samples, int32_t rate, int32_t divisions, uint32_t factor) {
  if (samples <= 0 || rate <= 0) return 0;
  const Wide numerator = (Wide)uint64_t(samples) * uint64_t(divisions) * MICROSECONDS * factor;
  const Wide beat = numerator / ((Wide)uint64_t(rate) << TEMPO_FRACTION_BITS);
  return beat > INT64_MAX ? INT64_MAX : int64_t(beat);
}

int32_t cursor_index(const EngineState& engine) { return int32_t(engine.event_cursor - engine.event_list); }

bool loop_turns_left(const SongControl& control) {
  if (control.loop_start < 0) return false;
  return control.song_loop_count == LOOP_FOREVER || control.turns_done < control.song_loop_count - 1;
}

// A turn is still to come: the play position has not passed the loop's end.
bool turn_ahead(const EngineState& engine) {
  return loop_turns_left(engine.control) && cursor_index(engine) <= engine.control.loop_end;
}

bool turn_due(const EngineState& engine) {
  const SongControl& control = engine.control;
  return turn_ahead(engine) && cursor_index(engine) == control.loop_end &&
         engine.play_position >= control.loop_end_time;
}

// Where a loop of a style starts and ends: the marks, or -1 for the song's end.
struct LoopKinds {
  int start;
  int end;
};
constexpr LoopKinds style_kinds[LOOP_STYLES] = {
    {-1, -1},                            // auto: the first of the styles below the song has
    {MARK_TEXT_START, MARK_TEXT_END},    // markers
    {MARK_CC111, -1},                    // cc111
    {MARK_CC110, MARK_CC111_AFTER_110},  // cc110
    {MARK_CC116, MARK_CC117},            // cc116
    {MARK_CC118, MARK_CC119},            // cc118
    {-1, -1},                            // none
};
constexpr int auto_order[] = {LOOP_STYLE_MARKERS, LOOP_STYLE_CC118, LOOP_STYLE_CC116, LOOP_STYLE_CC111};

int chosen_style(const SongControl& control, const SongTiming& timing) {
  if (control.loop_style != LOOP_STYLE_AUTO) return control.loop_style;
  for (int style : auto_order)
    if (timing.marks[style_kinds[style].start].found) return style;
  return LOOP_STYLE_NONE;
}

// Times of the loop's ends at the list's factor.
void time_loop(EngineState& engine, const LoopMark* start, const LoopMark* end) {
  SongControl& control = engine.control;
  const SongTiming& timing = *control.timing;
  const int32_t rate = output_rate(engine);
  const int32_t last = timing.events - 1;
  const int32_t start_time = control.retimed ? beat_samples(start->beat, rate, timing.divisions, control.list_factor)
                                             : start->time;
  int32_t end_time = engine.event_list[last].time;
  if (end) end_time = control.retimed ? beat_samples(end->beat, rate, timing.divisions, control.list_factor)
                                      : end->time;
  control.loop_start_time = start_time;
  control.loop_end_time = end_time;
}

const LoopMark* mark_of(const SongTiming& timing, int kind) {
  return kind >= 0 && timing.marks[kind].found ? &timing.marks[kind] : nullptr;
}

void retime_loop(EngineState& engine) {
  SongControl& control = engine.control;
  if (control.loop_start < 0) return;
  const LoopKinds kinds = style_kinds[control.style_in_use];
  time_loop(engine, mark_of(*control.timing, kinds.start), mark_of(*control.timing, kinds.end));
}

// Finds the song's loop by the chosen style; none when it would not last a sample.
void find_loop(EngineState& engine) {
  SongControl& control = engine.control;
  control.loop_start = control.loop_end = -1;
  const SongTiming& timing = *control.timing;
  const int style = chosen_style(control, timing);
  const LoopKinds kinds = style_kinds[style];
  const LoopMark* start = mark_of(timing, kinds.start);
  if (!start) return;
  const LoopMark* end = mark_of(timing, kinds.end);
  control.style_in_use = style;
  time_loop(engine, start, end);
  if (control.loop_end_time <= control.loop_start_time) return;
  control.loop_start = start->event;
  control.loop_end = end ? end->event : timing.events - 1;
  // A count of 0 plays the loop as the song says: 116 and 118 carry it (0: forever).
  if (control.loop_count == 0) {
    const bool counted = style == LOOP_STYLE_CC116 || style == LOOP_STYLE_CC118;
    control.song_loop_count = counted && start->value != 0 ? start->value : LOOP_FOREVER;
  }
}

// Ends every held note, as note-offs at the loop's end would.
void release_held_notes(EngineState& engine) {
  for (int v = voice_slots(engine) - 1; v >= 0; v--)
    if (engine.voices[v].state == VS_HELD) let_go(engine, v, engine.voices[v].channel);
  std::memset(engine.control.sounding_key, 0, sizeof engine.control.sounding_key);
}

void turn_loop(EngineState& engine) {
  SongControl& control = engine.control;
  const uint64_t frame = output_frame(engine);
  release_held_notes(engine);
  control.frames_before += int64_t(engine.play_position) - control.loop_start_time;
  engine.play_position = control.loop_start_time;
  engine.event_cursor = engine.event_list + control.loop_start;
  control.turns_done++;
  if (control.loop_turned) control.loop_turned(control.loop_user, frame);
}

bool note_event(const PlayEvent& event) {
  return event.type == PE_NOTE_ON || event.type == PE_NOTE_OFF || event.type == PE_KEY_PRESSURE;
}

// The key a note event plays as, or -1 when it plays nothing (transposed out
// of range). A note-on keeps the key for its note-off.
int sounding_key(SongControl& control, const PlayEvent& event) {
  uint8_t& kept = control.sounding_key[event.channel][event.a & 127];
  const bool starts = event.type == PE_NOTE_ON && event.b != 0;
  if (!starts && kept != 0) {
    const int key = kept - 1;
    if (event.type != PE_KEY_PRESSURE) kept = 0;
    return key;
  }
  const int key = event.a + control.transpose;
  if (key < 0 || key > 127) return -1;
  if (starts) kept = uint8_t(key + 1);
  return key;
}

// Applies one event of the list through the transposition and the mutes.
void apply_song_event(EngineState& engine, const PlayEvent* listed) {
  PlayEvent event = *listed;
  event.channel &= MIDI_CHANNELS - 1;
  const bool starts = event.type == PE_NOTE_ON && event.b != 0;
  if (starts && (engine.control.muted >> event.channel & 1u) && !channel_plays_drums(engine, event.channel)) return;
  if (!transpose_note(engine, &event)) return;
  apply_play_event(engine, &event);
}

// A font loads only the zones of the keys a song plays: with the notes moved,
// the zones of the keys they move to are loaded too (outside the render path:
// at the song's start or when the transposition changes).
void load_moved_keys(EngineState& engine) {
  const int moved_by = engine.control.transpose;
  if (moved_by == 0 || !engine.event_list || !soundfonts_in_use(engine.banks)) return;
  int bank[MIDI_CHANNELS] = {};
  int program[MIDI_CHANNELS];
  for (int& p : program) p = engine.settings->default_program;
  bool marked = false;
  for (const PlayEvent* e = engine.event_list; e->type != PE_END; e++) {
    const int ch = e->channel & (MIDI_CHANNELS - 1);
    if (is_drum_channel(*engine.settings, ch)) continue;
    if (e->type == PE_PROGRAM) program[ch] = e->a;
    if (e->type == PE_BANK_SELECT) bank[ch] = e->a;
    const int key = e->a + moved_by;
    if (e->type != PE_NOTE_ON || e->b == 0 || program[ch] < 0 || key < 0 || key > 127) continue;
    BankTable* table = engine.banks->tone_bank_list[bank[ch]];
    if (!table) continue;
    BankEntry& entry = table->entry[program[ch]];
    if (!entry.loaded_instrument) entry.loaded_instrument = WANTED_MARK;
    mark_font_note(engine.banks, TONE_BANK, bank[ch], program[ch], key, e->b);
    marked = true;
  }
  if (marked) load_wanted_instruments(engine.banks, loading_of(engine));
}

}  // namespace

bool transpose_note(EngineState& engine, PlayEvent* event) {
  if (!note_event(*event) || channel_plays_drums(engine, event->channel & (MIDI_CHANNELS - 1))) return true;
  const int key = sounding_key(engine.control, *event);
  if (key < 0) return false;
  event->a = uint8_t(key);
  return true;
}

const char* loop_style_name(int style) {
  return style >= 0 && style < LOOP_STYLES ? loop_style_names[style] : "?";
}

int loop_style_of(const char* name) {
  for (int style = 0; style < LOOP_STYLES; style++)
    if (name && std::strcmp(name, loop_style_names[style]) == 0) return style;
  return -1;
}

void begin_song_control(EngineState& engine, const SongTiming* timing, int count) {
  SongControl& control = engine.control;
  const bool this_list = timing && timing->beats && timing->events == count && count > 0 &&
                         engine.event_list && engine.event_list[count - 1].type == PE_END;
  control.timing = this_list ? timing : nullptr;
  control.list_factor = TEMPO_AS_WRITTEN;
  control.retimed = false;
  control.frames_before = 0;
  control.muted = 0;
  control.turns_done = 0;
  control.loop_start = control.loop_end = -1;
  control.song_loop_count = control.loop_count;
  std::memset(control.sounding_key, 0, sizeof control.sounding_key);
  if (!control.timing) return;
  if (control.tempo_factor != TEMPO_AS_WRITTEN) retime_song(engine, control.tempo_factor);
  find_loop(engine);
  load_moved_keys(engine);
}

int apply_due_events(EngineState& engine) {
  for (;;) {
    if (turn_due(engine)) {
      turn_loop(engine);
      continue;
    }
    const PlayEvent* event = engine.event_cursor;
    if (event->time > engine.play_position) return 0;
    if (event->type == PE_END) return turn_ahead(engine) ? 0 : 1;  // a loop's end may lie past the last event
    apply_song_event(engine, event);
    engine.event_cursor++;
  }
}

int32_t samples_to_next_stop(EngineState& engine) {
  int32_t next = engine.event_cursor->time;
  const int32_t turn = engine.control.loop_end_time;
  if (turn_ahead(engine) && (turn < next || engine.event_cursor->type == PE_END)) next = turn;
  return next - engine.play_position;
}

uint64_t output_frame(const EngineState& engine) {
  const int64_t frame = engine.play_position + engine.control.frames_before;
  return frame > 0 ? uint64_t(frame) : 0;
}

int64_t frames_to_end(const EngineState& engine) {
  const SongControl& control = engine.control;
  int64_t frames = int64_t(engine.song_length) - engine.play_position;
  if (frames < 0) frames = 0;
  if (!turn_ahead(engine)) return frames;
  if (control.song_loop_count == LOOP_FOREVER) return INT64_MAX;
  const int64_t turns = control.song_loop_count - 1 - control.turns_done;
  return frames + turns * (int64_t(control.loop_end_time) - control.loop_start_time);
}

void restart_song_control(EngineState& engine) {
  engine.control.turns_done = 0;
  engine.control.frames_before = 0;
}

void end_song_control(EngineState& engine) {
  SongControl& control = engine.control;
  control.timing = nullptr;
  control.retimed = false;
  control.list_factor = TEMPO_AS_WRITTEN;
  control.frames_before = 0;
  control.muted = 0;
  control.loop_start = control.loop_end = -1;
  control.turns_done = 0;
}

int retime_song(EngineState& engine, uint32_t factor) {
  SongControl& control = engine.control;
  const SongTiming* timing = control.timing;
  if (!timing || !engine.event_list || !engine.event_cursor) return -1;
  const int32_t rate = output_rate(engine);
  const int32_t divisions = timing->divisions;
  PlayEvent* list = engine.event_list;
  // Where the play position stands in the tempo map: between the event
  // applied last and the next, or past the end at the old factor.
  const int32_t next = cursor_index(engine);
  const int32_t position = engine.play_position;
  const int32_t next_time = list[next].time;
  const int64_t next_beat = timing->beats[next];
  const int32_t previous_time = next > 0 ? list[next - 1].time : 0;
  const int64_t previous_beat = next > 0 ? timing->beats[next - 1] : 0;
  int64_t beat_now = previous_beat;
  if (position >= next_time) {
    beat_now = next_beat + samples_beat(int64_t(position) - next_time, rate, divisions, control.list_factor);
  } else if (next_time > previous_time && position > previous_time) {
    const auto span = (SignedWide)(next_beat - previous_beat) * (position - previous_time);
    beat_now = previous_beat + int64_t(span / (next_time - previous_time));
  }
  for (int32_t i = 0; i < timing->events; i++) list[i].time = beat_samples(timing->beats[i], rate, divisions, factor);
  const int32_t new_position = beat_samples(beat_now, rate, divisions, factor);
  control.frames_before += int64_t(position) - new_position;
  engine.play_position = new_position;
  engine.song_length = list[timing->events - 1].time;
  control.list_factor = factor;
  control.retimed = true;
  retime_loop(engine);
  return 0;
}

void set_song_transpose(EngineState& engine, int semitones) {
  if (semitones == engine.control.transpose) return;
  engine.control.transpose = semitones;
  if (engine.control.timing) load_moved_keys(engine);
}

void set_channel_muted(EngineState& engine, int channel, bool muted) {
  SongControl& control = engine.control;
  const uint32_t bit = 1u << channel;
  control.muted = muted ? control.muted | bit : control.muted & ~bit;
  if (!muted) return;
  for (int v = voice_slots(engine) - 1; v >= 0; v--) {
    const VoiceState& voice = engine.voices[v];
    if (voice.channel == channel && (voice.state == VS_HELD || voice.state == VS_PEDAL)) release_voice(engine, v);
  }
  std::memset(control.sounding_key[channel], 0, sizeof control.sounding_key[channel]);
}

void apply_output_gain(EngineState& engine) {
  update_master_gain(engine);
  const int limit = engine.settings->polyphony > VOICE_COUNT ? VOICE_COUNT : engine.settings->polyphony;
  for (int voice = 0; voice < limit; voice++) {
    if (engine.voices[voice].state == VS_IDLE) continue;
    update_voice_gains(engine, voice);
    refresh_levels(engine, voice);
  }
}

double amplification_gain(const EngineState& engine) {
  return engine.control.gain >= 0 ? engine.control.gain * DEFAULT_AMPLIFICATION_PERCENT / 100.0
                                  : engine.settings->amplification / 100.0;
}

// ---- Choices for every song ----

namespace {

// A factor as 16.16, or 0 when it is out of range (NaN included).
uint32_t tempo_fixed(double factor) {
  const double fixed = factor * TEMPO_AS_WRITTEN;
  if (!(fixed >= TEMPO_LOWEST && fixed <= TEMPO_HIGHEST)) return 0;
  return uint32_t(fixed + 0.5);
}

}  // namespace

int choose_tempo_factor(EngineState& engine, double factor) {
  const uint32_t fixed = tempo_fixed(factor);
  if (fixed == 0) return -1;
  engine.control.tempo_factor = fixed;
  return 0;
}

int choose_transpose(EngineState& engine, long semitones) {
  if (semitones < -TRANSPOSE_LIMIT || semitones > TRANSPOSE_LIMIT) return -1;
  set_song_transpose(engine, int(semitones));
  return 0;
}

int choose_loop_count(EngineState& engine, long count) {
  if (count < LOOP_FOREVER || count > INT32_MAX) return -1;
  engine.control.loop_count = int32_t(count);
  return 0;
}

int choose_loop_style(EngineState& engine, const char* name) {
  const int style = loop_style_of(name);
  if (style < 0) return -1;
  engine.control.loop_style = style;
  return 0;
}

void copy_song_control(EngineState& to, const EngineState& from) {
  to.control.tempo_factor = from.control.tempo_factor;
  to.control.transpose = from.control.transpose;
  to.control.loop_count = from.control.loop_count;
  to.control.loop_style = from.control.loop_style;
  to.control.gain = from.control.gain;
}

int change_tempo(EngineState& engine, double factor) {
  const uint32_t fixed = tempo_fixed(factor);
  if (fixed == 0 || !engine.control.timing) return -1;
  engine.control.tempo_factor = fixed;
  return fixed == engine.control.list_factor && engine.control.retimed ? 0 : retime_song(engine, fixed);
}

int change_loops(EngineState& engine, long count) {
  if (choose_loop_count(engine, count) != 0) return -1;
  engine.control.song_loop_count = engine.control.loop_count;
  if (engine.control.timing) find_loop(engine);
  return 0;
}

int change_loop_style(EngineState& engine, const char* name) {
  if (choose_loop_style(engine, name) != 0) return -1;
  engine.control.song_loop_count = engine.control.loop_count;
  if (engine.control.timing) find_loop(engine);
  return 0;
}

int set_output_gain(EngineState& engine, double gain) {
  const double highest = MAX_AMPLIFICATION / DEFAULT_AMPLIFICATION_PERCENT;
  if (!(gain >= 0 && gain <= highest)) return -1;
  engine.control.gain = gain;
  apply_output_gain(engine);
  return 0;
}
