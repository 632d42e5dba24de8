// Note labels: each note-on of a song with the frames its voices really had.
// The events are watched from outside the voice handlers: which slots a
// note-on filled (held, on its channel and key, and not so before), which
// slot it took from another note (that note was cut), which voices a
// note-off, pedal or sound-off let go. The onset and end come from the
// voices' own values as they are mixed (engine/stems.cpp hands them over).
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/engine_internal.h"

constexpr int VOICE_SLOTS_MOST = FONT_SLOT_BASE + MAX_FONT_VOICES;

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
};

namespace {

// Every slot the voices may take during an event (the pool's used slots grow as notes start).
int slot_limit(const EngineState& engine) { return FONT_SLOT_BASE + engine.font_pool.capacity; }

void forget_song(LabelState& labels) {
  labels.count = 0;
  for (int32_t& label : labels.voice_label) label = -1;
  for (auto& keys : labels.open_note)
    for (int32_t& label : keys) label = -1;
}

bool sounding(uint8_t state) { return state == VS_HELD || state == VS_PEDAL; }

// Voices that went silent on their own since the last event keep no label.
void drop_idle_voices(EngineState& engine, LabelState& labels) {
  for (int v = slot_limit(engine); v-- > 0;)
    if (engine.voices[v].state == VS_IDLE) labels.voice_label[v] = -1;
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
      labels.notes[taken].status = NOTE_CUT;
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

void see_frames(EngineState& engine, int voice, int32_t first, int32_t last) {
  const int32_t label = engine.labels->voice_label[voice];
  if (label < 0 || first < 0) return;
  NoteLabel& note = engine.labels->notes[label];
  const int64_t run_start = int64_t(output_frame(engine));
  if (note.onset < 0 || run_start + first < note.onset) note.onset = run_start + first;
  if (note.status != NOTE_CUT && run_start + last > note.end) note.end = run_start + last;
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
  int32_t first = -1, last = -1;
  for (int32_t k = 0; k < count * per_frame; k++)
    if (values[k] != 0) {
      if (first < 0) first = k / per_frame;
      last = k / per_frame;
    }
  see_frames(engine, voice, first, last);
}

void label_voice_floats(EngineState& engine, int voice, const float* values, int32_t count) {
  // A value of the bus below 1 in magnitude becomes 0 in the block.
  const int32_t per_frame = values_per_output_frame(engine);
  int32_t first = -1, last = -1;
  for (int32_t k = 0; k < count * per_frame; k++)
    if (std::fabs(values[k]) >= 1.0f) {
      if (first < 0) first = k / per_frame;
      last = k / per_frame;
    }
  see_frames(engine, voice, first, last);
}

int prepare_labels(EngineState& engine) {
  LabelState& labels = *engine.labels;
  int32_t notes = 0;
  for (const PlayEvent* event = engine.event_list; event && event->type != PE_END; event++)
    if (event->type == PE_NOTE_ON && event->b != 0) notes++;
  forget_song(labels);
  if (notes > labels.capacity) {
    auto* room = static_cast<NoteLabel*>(std::realloc(labels.notes, sizeof(NoteLabel) * size_t(notes)));
    if (!room) return -1;
    labels.notes = room;
    labels.capacity = notes;
  }
  return 0;
}

int set_engine_labels(EngineState& engine, bool on) {
  if (!on) {
    if (!engine.labels) return 0;
    if (engine.labels->own_stems) set_engine_stems(engine, false, nullptr);
    std::free(engine.labels->notes);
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

const NoteLabel* engine_labels(const EngineState& engine, int32_t* count) {
  *count = engine.labels ? engine.labels->count : 0;
  return engine.labels ? engine.labels->notes : nullptr;
}

int32_t engine_song_length(const EngineState& engine) { return engine.song_length; }
