// Song control: the tempo factor (event times from the song's tempo map),
// transposition, channel mutes, the output gain and the song's loop, applied
// between the play list and the channels by both event loops.
#include "engine/song_control.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/files.h"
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

// ---- Track loops (116 / 117), played out ----
// Each track repeats the events between its 116 and 117 as often as its loop
// plays, and its later events come that much later; the other tracks play on
// as written. The song plays a list with the loops written out, timed from
// the tempo map (whose changes are not repeated), in the order the reader
// merges tracks: by tick, a later track's events first at one tick.

// The tempo map's beat at a tick, from the song's first note.
int64_t beat_of_tick(const SongTiming& t, int64_t tick) {
  int k = t.tempo_count - 1;
  while (k > 0 && t.tempos[k].tick > tick) k--;
  const int64_t beat = t.tempos[k].beat + (tick - t.tempos[k].tick) * t.tempos[k].tempo - t.beat_origin;
  return beat > 0 ? beat : 0;
}

// Plays in all of a track loop; LOOP_FOREVER.
int32_t track_loop_plays(const SongControl& control, const TrackLoop& loop) {
  if (control.loop_count != 0) return control.loop_count;
  return loop.count == 0 ? LOOP_FOREVER : loop.count;
}

struct LoopCopy {
  int64_t tick;
  int32_t index;  // in the written list; -1: `made`
  uint16_t track;
  uint8_t rank;   // at one tick: a turn's events (0) before the song's (1)
  PlayEvent made;
};

// The ticks an event of the written list plays at with its track's loops
// written out: once per play inside a loop, later by the loops' repeats after them.
void copies_of(const SongControl& control, const SongTiming& t, int32_t index, std::vector<LoopCopy>& to) {
  const uint16_t track = t.tracks[index];
  const int64_t tick = t.ticks[index];
  int64_t shift = 0;
  for (int i = 0; i < t.track_loop_count; i++) {  // a track's loops in the order they come
    const TrackLoop& loop = t.track_loops[i];
    if (loop.track != track) continue;
    if (tick < loop.start_tick) break;
    const int64_t length = loop.end_tick - loop.start_tick;
    const int32_t plays = track_loop_plays(control, loop);
    if (tick < loop.end_tick) {
      for (int32_t k = 0; k < plays; k++) to.push_back(LoopCopy{tick + shift + k * length, index, track, 1, {}});
      return;
    }
    shift += int64_t(plays - 1) * length;
  }
  to.push_back(LoopCopy{tick + shift, index, track, 1, {}});
}

// Where a track's loop ends once the loops up to it are written out.
int64_t written_out_end(const SongControl& control, const SongTiming& t, int i) {
  int64_t shift = 0;
  for (int j = 0; j <= i; j++) {
    const TrackLoop& loop = t.track_loops[j];
    if (loop.track == t.track_loops[i].track)
      shift += int64_t(track_loop_plays(control, loop) - 1) * (loop.end_tick - loop.start_tick);
  }
  return t.track_loops[i].end_tick + shift;
}

bool starts_note(const PlayEvent& e) { return e.type == PE_NOTE_ON && e.b != 0; }
bool ends_note(const PlayEvent& e) { return e.type == PE_NOTE_OFF || (e.type == PE_NOTE_ON && e.b == 0); }

// Each turn of a track's loop but the last: a mark for the turn's callback,
// and note-offs for the notes the loop's pass still holds at its end (the
// next pass starts them again), as a whole song's turn ends them.
void turns_of(const SongControl& control, const SongTiming& t, int i, std::vector<LoopCopy>& to) {
  const TrackLoop& loop = t.track_loops[i];
  static_assert(MIDI_CHANNELS == 16);
  bool held[MIDI_CHANNELS][128] = {};
  for (int32_t e = 0; e + 1 < t.events; e++) {
    const PlayEvent& event = control.written_list[e];
    if (t.tracks[e] != loop.track || t.ticks[e] < loop.start_tick || t.ticks[e] >= loop.end_tick) continue;
    if (starts_note(event)) held[event.channel & 15][event.a & 127] = true;
    if (ends_note(event)) held[event.channel & 15][event.a & 127] = false;
  }
  const int32_t plays = track_loop_plays(control, loop);
  const int64_t length = loop.end_tick - loop.start_tick;
  const int64_t first_end = written_out_end(control, t, i) - int64_t(plays - 1) * length;
  for (int32_t k = 0; k + 1 < plays; k++) {
    const int64_t tick = first_end + k * length;
    for (int ch = 0; ch < MIDI_CHANNELS; ch++)
      for (int key = 0; key < 128; key++)
        if (held[ch][key])
          to.push_back(LoopCopy{tick, -1, loop.track, 0, PlayEvent{0, uint8_t(ch), PE_NOTE_OFF, uint8_t(key), 0}});
    to.push_back(LoopCopy{tick, -1, loop.track, 0, PlayEvent{0, 0, PE_LOOP_MARK, 117, 0}});
  }
}

// A song's list written out stays within the largest allocation, as a song's list does.
constexpr int64_t MAX_WRITTEN_OUT = int64_t(ALLOC_LIMIT / sizeof(int64_t)) - 1;

// At least as many events as the list with the loops written out holds: each
// repeat of a loop copies its events and may add a note-off for each and a turn.
int64_t written_out_bound(const SongControl& control, const SongTiming& t) {
  int64_t bound = t.events;
  for (int i = 0; i < t.track_loop_count; i++) {
    const TrackLoop& loop = t.track_loops[i];
    int64_t body = 0;
    for (int32_t e = 0; e + 1 < t.events; e++)
      body += t.tracks[e] == loop.track && t.ticks[e] >= loop.start_tick && t.ticks[e] < loop.end_tick;
    bound += int64_t(track_loop_plays(control, loop) - 1) * (2 * body + 1);
    if (bound > MAX_WRITTEN_OUT) return bound;
  }
  return bound;
}

void free_unrolled(SongControl& control) {
  std::free(control.unrolled);
  std::free(control.unrolled_timing.beats);
  control.unrolled = nullptr;
  control.unrolled_timing.beats = nullptr;
}

// The cursor in a list put in place of another: at its start if nothing was
// applied yet, else at the first event after the play position.
void place_cursor(EngineState& engine, bool at_start) {
  engine.event_cursor = engine.event_list;
  if (at_start) return;
  while (engine.event_cursor->type != PE_END && engine.event_cursor->time <= engine.play_position) engine.event_cursor++;
}

// Back to the song's list as read, timed at the factor in use.
void play_written_list(EngineState& engine) {
  SongControl& control = engine.control;
  if (!control.unrolled) return;
  const bool at_start = engine.event_cursor == engine.event_list;
  engine.event_list = control.written_list;
  control.timing = control.written_timing;
  engine.song_length = control.written_length;
  if (control.written_factor != control.list_factor) {
    const SongTiming& t = *control.timing;
    for (int32_t i = 0; i < t.events; i++)
      engine.event_list[i].time = beat_samples(t.beats[i], output_rate(engine), t.divisions, control.list_factor);
    engine.song_length = engine.event_list[t.events - 1].time;
    control.retimed = true;
  } else {
    control.retimed = control.written_retimed;
  }
  place_cursor(engine, at_start);
  free_unrolled(control);
}

// Plays the song with its track loops written out: false (nothing changed)
// when it has none or one plays forever.
bool play_track_loops(EngineState& engine) {
  SongControl& control = engine.control;
  const SongTiming& t = *control.written_timing;
  if (!t.ticks || !t.tracks || !t.tempos || t.track_loop_count == 0) return false;
  bool repeats = false;
  for (int i = 0; i < t.track_loop_count; i++) {
    const int32_t plays = track_loop_plays(control, t.track_loops[i]);
    if (plays == LOOP_FOREVER) return false;
    repeats = repeats || plays > 1;
  }
  if (!repeats) return false;  // as written: the song's own list
  if (written_out_bound(control, t) > MAX_WRITTEN_OUT) return false;  // too long: the whole song loops
  std::vector<LoopCopy> copies;
  int64_t end_tick = t.ticks[t.events - 1];
  for (int32_t i = 0; i + 1 < t.events; i++) copies_of(control, t, i, copies);
  for (int i = 0; i < t.track_loop_count; i++) turns_of(control, t, i, copies);
  for (const LoopCopy& c : copies) end_tick = std::max(end_tick, c.tick);
  for (int i = 0; i < t.track_loop_count; i++) end_tick = std::max(end_tick, written_out_end(control, t, i));
  std::stable_sort(copies.begin(), copies.end(), [](const LoopCopy& a, const LoopCopy& b) {
    if (a.tick != b.tick) return a.tick < b.tick;
    return a.rank != b.rank ? a.rank < b.rank : a.track > b.track;
  });
  const size_t count = copies.size() + 1;
  auto* list = static_cast<PlayEvent*>(std::malloc(count * sizeof(PlayEvent)));
  auto* beats = static_cast<int64_t*>(std::malloc(count * sizeof(int64_t)));
  if (!list || !beats) {
    std::free(list);
    std::free(beats);
    return false;
  }
  const int32_t rate = output_rate(engine);
  for (size_t k = 0; k < copies.size(); k++) {
    list[k] = copies[k].index >= 0 ? control.written_list[copies[k].index] : copies[k].made;
    beats[k] = beat_of_tick(t, copies[k].tick);
  }
  list[count - 1] = control.written_list[t.events - 1];  // PE_END
  beats[count - 1] = beat_of_tick(t, end_tick);
  for (size_t k = 0; k < count; k++) list[k].time = beat_samples(beats[k], rate, t.divisions, control.list_factor);
  const bool at_start = engine.event_cursor == engine.event_list;
  free_unrolled(control);
  control.unrolled = list;
  control.unrolled_timing = t;
  control.unrolled_timing.beats = beats;
  control.unrolled_timing.events = int32_t(count);
  control.unrolled_timing.ticks = nullptr;  // not needed again: the loops are written out
  control.unrolled_timing.tracks = nullptr;
  control.unrolled_timing.track_loop_count = 0;
  control.timing = &control.unrolled_timing;
  engine.event_list = list;
  engine.song_length = list[count - 1].time;
  control.retimed = true;
  place_cursor(engine, at_start);
  return true;
}

// Finds the song's loop by the chosen style; none when it would not last a sample.
void find_loop(EngineState& engine) {
  SongControl& control = engine.control;
  control.loop_start = control.loop_end = -1;
  const int style = chosen_style(control, *control.written_timing);
  if (style == LOOP_STYLE_CC116 && play_track_loops(engine)) {
    control.style_in_use = style;
    return;
  }
  play_written_list(engine);
  const SongTiming& timing = *control.timing;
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
  if (listed->type == PE_LOOP_MARK) {  // a track loop's turn, written out
    engine.control.turns_done++;
    if (engine.control.loop_turned) engine.control.loop_turned(engine.control.loop_user, output_frame(engine));
    return;
  }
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
  control.written_timing = control.timing;
  control.written_list = engine.event_list;
  control.written_length = engine.song_length;
  free_unrolled(control);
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
  control.written_factor = control.list_factor;
  control.written_retimed = control.retimed;
  control.written_length = engine.song_length;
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
  free_unrolled(control);
  control.written_list = nullptr;
  control.written_timing = nullptr;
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
