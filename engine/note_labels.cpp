// Note labels: each note-on of a song with the frames its voices really had.
// The events are watched from outside the voice handlers: which slots a
// note-on filled (held, on its channel and key, and not so before), which
// slot it took from another note (that note was cut), which voices a
// note-off, pedal or sound-off let go. The onset and end come from the
// voices' own values as they are mixed (engine/stems.cpp hands them over).
//
// A stereo font voice's own values come from a copy of it rendered alone,
// which costs as much as a lane group of the mix. Only two frames of a voice
// count: its first value that is not 0, and its last. The copy's first frames
// are rendered until the onset is found; after that the runs wait, each a
// snapshot of the voice before it, since a later run with a value makes an
// earlier one's frames moot. When they fill up the newest one's first frames
// are looked at (a value there makes the rest moot), and when the voice ends
// (or the labels are read) the runs are rendered whole, newest first: the
// first that has a value holds the end. The frames are those the voice
// rendered alone every run would give (a run's first frames rendered alone
// are those of the whole run), at a fraction of the cost.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/engine_internal.h"

constexpr int VOICE_SLOTS_MOST = FONT_SLOT_BASE + MAX_FONT_VOICES;
constexpr int WAITING_RUNS = 16;    // runs of a font voice that wait to be looked at
constexpr int32_t PROBE_FRAMES = 64;  // a run's first frames, rendered to see whether it has a value

// A font voice's run not looked at yet: where it began, its frames, the gain.
struct WaitingRun {
  int64_t start;
  int32_t frames;
  float gain;
};
// By font slot: the label a voice is watched for, whether its onset was
// found, and its waiting runs (their snapshots in LabelState::snapshots).
struct VoiceWatch {
  int32_t label;
  bool onset_found;
  int32_t waiting;
  WaitingRun runs[WAITING_RUNS];
};

struct LabelState {
  NoteLabel* notes;   // room for every note-on of the song
  int32_t capacity;
  int32_t count;
  // By voice slot (the patch voices, then the largest font pool):
  int32_t voice_label[VOICE_SLOTS_MOST];  // the label a voice plays, -1: none
  int32_t open_note[MIDI_CHANNELS][128];  // the last label of a key without its note-off, -1
  bool own_stems;                       // the stems' buses were turned on for the labels
  // The voices before the event being applied.
  uint8_t state_before[VOICE_SLOTS_MOST];
  uint8_t channel_before[VOICE_SLOTS_MOST];
  uint8_t note_before[VOICE_SLOTS_MOST];
  // The font voices' watches and snapshots, for watch_slots slots (the pool's capacity).
  VoiceWatch* watches;
  FontVoice* snapshots;  // WAITING_RUNS a slot
  int32_t watch_slots;
  float alone[BLOCK_FRAMES * 2];  // a copy's values, rendered alone
};

namespace {

// The slots that may sound: the patch voices' and the pool's used ones (the
// rest are idle and keep no label; an event's notes may use more of them).
int slot_limit(const EngineState& engine) { return voice_slots(engine); }

void forget_song(LabelState& labels) {
  labels.count = 0;
  for (int32_t slot = 0; slot < labels.watch_slots; slot++) labels.watches[slot] = VoiceWatch{-1, false, 0, {}};
  for (int32_t& label : labels.voice_label) label = -1;
  for (auto& keys : labels.open_note)
    for (int32_t& label : keys) label = -1;
}

bool sounding(uint8_t state) { return state == VS_HELD || state == VS_PEDAL; }

void settle_voice(EngineState& engine, LabelState& labels, int voice);

// Voices that went silent on their own since the last event keep no label
// (their waiting runs looked at first).
void drop_idle_voices(EngineState& engine, LabelState& labels) {
  for (int v = slot_limit(engine); v-- > 0;) {
    if (engine.voices[v].state != VS_IDLE || labels.voice_label[v] < 0) continue;
    settle_voice(engine, labels, v);
    labels.voice_label[v] = -1;
  }
}

bool label_has_voices(const LabelState& labels, int32_t label) {
  for (int32_t voice_label : labels.voice_label)
    if (voice_label == label) return true;
  return false;
}

void label_note_on(EngineState& engine, LabelState& labels, const PlayEvent& event, int track, int64_t now) {
  if (labels.count >= labels.capacity) return;
  const int32_t label = labels.count++;
  const ChannelState& channel = engine.channels[event.channel];
  NoteLabel& note = labels.notes[label];
  note = {event.channel, track, channel.program >= 0 ? channel.program : engine.settings->default_program,
          channel.bank, event.a, event.b, -1, -1, -1, -1, NOTE_LOST};
  for (int v = 0; v < slot_limit(engine); v++) {
    const VoiceState& voice = engine.voices[v];
    const bool now_ours = voice.state == VS_HELD && voice.channel == event.channel && voice.note == event.a;
    const bool ours_before = labels.state_before[v] == VS_HELD && labels.channel_before[v] == event.channel &&
                             labels.note_before[v] == event.a;
    if (!now_ours || ours_before) continue;
    const int32_t taken = labels.voice_label[v];
    if (taken >= 0 && taken != label && labels.state_before[v] != VS_IDLE) {
      labels.notes[taken].status = NOTE_CUT;  // its waiting runs are moot: it ends here
      labels.notes[taken].end = now;
    }
    labels.voice_label[v] = label;
    note.status = NOTE_PLAYED;
  }
  labels.open_note[event.channel][event.a & 127] = label;
}

void label_note_off(LabelState& labels, const PlayEvent& event, int64_t now) {
  int32_t& open = labels.open_note[event.channel][event.a & 127];
  if (open < 0) return;
  NoteLabel& note = labels.notes[open];
  if (note.off < 0) note.off = now;
  if (note.release < 0 && !label_has_voices(labels, open)) note.release = now;  // it had ended already
  open = -1;
}

// Voices the event let go begin their release now.
void label_releases(EngineState& engine, LabelState& labels, int64_t now) {
  for (int v = 0; v < slot_limit(engine); v++) {
    const int32_t label = labels.voice_label[v];
    if (label < 0 || !sounding(labels.state_before[v]) || sounding(engine.voices[v].state)) continue;
    if (labels.notes[label].release < 0) labels.notes[label].release = now;
  }
}

void see_frames_at(EngineState& engine, int voice, int64_t run_start, int32_t first, int32_t last) {
  const int32_t label = engine.labels->voice_label[voice];
  if (label < 0 || first < 0) return;
  NoteLabel& note = engine.labels->notes[label];
  if (note.onset < 0 || run_start + first < note.onset) note.onset = run_start + first;
  if (note.status != NOTE_CUT && run_start + last > note.end) note.end = run_start + last;
}

void see_frames(EngineState& engine, int voice, int32_t first, int32_t last) {
  see_frames_at(engine, voice, int64_t(output_frame(engine)), first, last);
}

// The first and last frames of values at least 1 in magnitude (a value of
// the bus below 1 becomes 0 in the block); first -1 for none.
void sounding_frames(const EngineState& engine, const float* values, int32_t count, int32_t* first,
                     int32_t* last) {
  const int32_t per_frame = values_per_output_frame(engine);
  const int32_t n = count * per_frame;
  int32_t k = 0, j = n - 1;  // from each side to the first value that counts
  while (k < n && !(std::fabs(values[k]) >= 1.0f)) k++;
  *first = *last = -1;
  if (k == n) return;
  while (!(std::fabs(values[j]) >= 1.0f)) j--;
  *first = k / per_frame;
  *last = j / per_frame;
}

// A stereo font voice rendered alone from a copy over frames, as the mix renders it.
void render_alone(LabelState& labels, FontVoice voice, int32_t frames, float gain) {
  FontVoice* alone = &voice;
  bool ended = false;
  std::memset(labels.alone, 0, sizeof(float) * size_t(2 * frames));
  font_voices_render(&alone, 1, labels.alone, frames, gain, &ended);
}

// The first frames of a run alone: the first and last of them that have a
// value (first -1: none has).
void probe(const EngineState& engine, LabelState& labels, const FontVoice& before, int32_t frames, float gain,
           int32_t* first, int32_t* last) {
  const int32_t n = frames < PROBE_FRAMES ? frames : PROBE_FRAMES;
  render_alone(labels, before, n, gain);
  sounding_frames(engine, labels.alone, n, first, last);
}

VoiceWatch* watch_of(LabelState& labels, int voice) {
  const int slot = voice - FONT_SLOT_BASE;
  if (slot < 0 || slot >= labels.watch_slots) return nullptr;
  VoiceWatch& watch = labels.watches[slot];
  if (watch.label != labels.voice_label[voice]) watch = VoiceWatch{labels.voice_label[voice], false, 0, {}};
  return &watch;
}

FontVoice* snapshots_of(LabelState& labels, int voice) {
  return labels.snapshots + size_t(voice - FONT_SLOT_BASE) * WAITING_RUNS;
}

// Renders the waiting runs whole from the newest back, down to the run at
// index `oldest`: the first with a value holds the voice's end, and every
// run before it is moot. Returns whether one had a value.
bool look_back(EngineState& engine, LabelState& labels, int voice, VoiceWatch& watch, int32_t oldest) {
  const FontVoice* snapshots = snapshots_of(labels, voice);
  for (int32_t i = watch.waiting - 1; i >= oldest; i--) {
    const WaitingRun& run = watch.runs[i];
    render_alone(labels, snapshots[i], run.frames, run.gain);
    int32_t first, last;
    sounding_frames(engine, labels.alone, run.frames, &first, &last);
    if (first < 0) continue;
    see_frames_at(engine, voice, run.start, first, last);
    watch.waiting = 0;
    return true;
  }
  watch.waiting = oldest;
  return false;
}

// Every waiting run of the voice looked at.
void settle_voice(EngineState& engine, LabelState& labels, int voice) {
  VoiceWatch* watch = watch_of(labels, voice);
  if (watch && watch->waiting > 0) look_back(engine, labels, voice, *watch, 0);
}

// The waiting runs are full: when the newest has a value in its first frames
// the others are moot; else it is rendered whole, and the rest newest first.
void make_room(EngineState& engine, LabelState& labels, int voice, VoiceWatch& watch) {
  FontVoice* snapshots = snapshots_of(labels, voice);
  const WaitingRun newest = watch.runs[WAITING_RUNS - 1];
  int32_t first, last;
  probe(engine, labels, snapshots[WAITING_RUNS - 1], newest.frames, newest.gain, &first, &last);
  if (first >= 0) {
    snapshots[0] = snapshots[WAITING_RUNS - 1];
    watch.runs[0] = newest;
    watch.waiting = 1;
    return;
  }
  if (!look_back(engine, labels, voice, watch, WAITING_RUNS - 1)) look_back(engine, labels, voice, watch, 0);
}

}  // namespace

void apply_labelled_event(EngineState& engine, const PlayEvent* event) {
  LabelState& labels = *engine.labels;
  drop_idle_voices(engine, labels);
  const int slots = slot_limit(engine);
  for (int v = 0; v < slots; v++) {
    labels.state_before[v] = engine.voices[v].state;
    labels.channel_before[v] = engine.voices[v].channel;
    labels.note_before[v] = engine.voices[v].note;
  }
  engine.labels = nullptr;  // the plain event, then what it did
  apply_play_event(engine, event);
  for (int v = slots; v < slot_limit(engine); v++) labels.state_before[v] = VS_IDLE;  // the slots it began to use
  engine.labels = &labels;
  PlayEvent played = *event;
  played.channel &= MIDI_CHANNELS - 1;
  const int64_t now = int64_t(output_frame(engine));
  const bool note_off = played.type == PE_NOTE_OFF || (played.type == PE_NOTE_ON && played.b == 0);
  if (played.type == PE_NOTE_ON && played.b != 0) label_note_on(engine, labels, played, play_event_track(engine, event), now);
  if (note_off) label_note_off(labels, played, now);
  label_releases(engine, labels, now);
}

bool voice_is_labelled(const EngineState& engine, int voice) {
  return engine.labels && engine.labels->voice_label[voice] >= 0;
}

void label_voice_values(EngineState& engine, int voice, const int32_t* values, int32_t count) {
  const int32_t per_frame = values_per_output_frame(engine);
  const int32_t n = count * per_frame;
  int32_t first = 0, last = n - 1;  // from each side to the first value that is not 0
  while (first < n && values[first] == 0) first++;
  if (first == n) return;
  while (values[last] == 0) last--;
  see_frames(engine, voice, first / per_frame, last / per_frame);
}

void label_voice_floats(EngineState& engine, int voice, const float* values, int32_t count) {
  int32_t first, last;
  sounding_frames(engine, values, count, &first, &last);
  see_frames(engine, voice, first, last);
}

void label_font_run(EngineState& engine, int voice, const FontVoice& before, int32_t frames) {
  LabelState& labels = *engine.labels;
  VoiceWatch* watch = watch_of(labels, voice);
  if (!watch || !watch->onset_found) {
    int32_t first, last;
    probe(engine, labels, before, frames, engine.master_gain, &first, &last);
    const bool whole = first < 0 && frames > PROBE_FRAMES;  // the onset may still come in this run
    if (whole || !watch) {
      render_alone(labels, before, frames, engine.master_gain);
      sounding_frames(engine, labels.alone, frames, &first, &last);
    }
    see_frames(engine, voice, first, last);
    if (!watch || first < 0) return;
    watch->onset_found = true;
    if (whole) return;  // its last frame is known
  }
  if (watch->waiting == WAITING_RUNS) make_room(engine, labels, voice, *watch);
  const int32_t i = watch->waiting++;
  snapshots_of(labels, voice)[i] = before;
  watch->runs[i] = WaitingRun{int64_t(output_frame(engine)), frames, engine.master_gain};
}

void label_voice_settled(EngineState& engine, int voice) {
  if (voice_is_labelled(engine, voice)) settle_voice(engine, *engine.labels, voice);
}

void restart_labels(EngineState& engine) {
  if (engine.labels) forget_song(*engine.labels);
}

int prepare_labels(EngineState& engine) {
  LabelState& labels = *engine.labels;
  int32_t notes = 0;
  for (const PlayEvent* event = engine.event_list; event && event->type != PE_END; event++)
    if (event->type == PE_NOTE_ON && event->b != 0) notes++;
  const int32_t slots = engine.font_pool.capacity;
  bool watched = true;
  if (slots > labels.watch_slots) {
    auto* watches = static_cast<VoiceWatch*>(std::realloc(labels.watches, sizeof(VoiceWatch) * size_t(slots)));
    if (watches) labels.watches = watches;
    auto* snapshots = watches ? static_cast<FontVoice*>(std::realloc(
                                    labels.snapshots, sizeof(FontVoice) * size_t(slots) * WAITING_RUNS))
                              : nullptr;
    if (snapshots) labels.snapshots = snapshots;
    labels.watch_slots = snapshots ? slots : 0;  // without them every run is rendered alone at once
    watched = snapshots != nullptr;
  }
  forget_song(labels);
  if (notes > labels.capacity) {
    auto* room = static_cast<NoteLabel*>(std::realloc(labels.notes, sizeof(NoteLabel) * size_t(notes)));
    if (!room) return -1;
    labels.notes = room;
    labels.capacity = notes;
  }
  return watched ? 0 : -1;
}

int set_engine_labels(EngineState& engine, bool on) {
  if (!on) {
    if (!engine.labels) return 0;
    if (engine.labels->own_stems) set_engine_stems(engine, false, nullptr);
    std::free(engine.labels->notes);
    std::free(engine.labels->watches);
    std::free(engine.labels->snapshots);
    delete engine.labels;
    engine.labels = nullptr;
    return 0;
  }
  if (!engine.labels) {
    engine.labels = new (std::nothrow) LabelState{};
    if (!engine.labels) return -1;
    forget_song(*engine.labels);
  }
  if (!engine.stems) {
    if (set_engine_stems(engine, true, nullptr) != 0) {
      set_engine_labels(engine, false);
      return -1;
    }
    engine.labels->own_stems = true;
    stems_for_labels_alone(engine);
  }
  return 0;
}

const NoteLabel* engine_labels(EngineState& engine, int32_t* count) {
  if (engine.labels)
    for (int voice = FONT_SLOT_BASE; voice < slot_limit(engine); voice++) label_voice_settled(engine, voice);
  *count = engine.labels ? engine.labels->count : 0;
  return engine.labels ? engine.labels->notes : nullptr;
}

int32_t engine_song_length(const EngineState& engine) { return engine.song_length; }
