// Live events through the C API: MIDI bytes decoded as --live decodes them,
// a queue of fixed size between the thread that sends and the one that
// renders, and renders that apply each event at its frame. The render side
// plays through the engine's live calls (engine/engine.h), as the live
// renderer does, but loads a missing instrument on its own thread rather
// than holding the note back for a loader.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "engine/engine.h"
#include "engine/song_steps.h"
#include "engine/synth.h"
#include "instruments/instruments.h"
#include "instruments/soundfont.h"
#include "library/library_internal.h"
#include "midi/midi.h"
#include "output/output_internal.h"

namespace {

enum SlotState : uint8_t { SLOT_UNTRIED = 0, SLOT_TRIED = 1 };

constexpr uint8_t NOTE_ON = 0x90;
constexpr uint8_t NOTE_OFF = 0x80;
constexpr uint8_t CONTROL = 0xB0;
constexpr uint8_t PROGRAM = 0xC0;
constexpr uint8_t PITCH_BEND = 0xE0;
constexpr int BEND_MAX = 16383;
constexpr int NOTE_OFF_VELOCITY = 64;

size_t queue_size_for(long events) {
  size_t size = 1;
  while (size < size_t(events)) size <<= 1;
  return size;
}

}  // namespace

struct LiveEvents {
  // The queue: the sending thread writes items and tail, the rendering
  // thread reads them and writes head. The frame of an event is its time.
  PlayEvent* items = nullptr;
  size_t mask = 0;  // size - 1, the size a power of two
  alignas(64) std::atomic<size_t> head{0};
  alignas(64) std::atomic<size_t> tail{0};
  std::atomic<uint64_t> lost{0};
  std::atomic<bool> sent{false};  // an event was ever queued: songs render in step from then on
  // Options changed while rendering, for the next render call; -1: no change.
  std::atomic<int> reverb_level{-1};
  std::atomic<int> chorus_level{-1};
  std::atomic<int> font_voices{-1};
  // Why the last send failed: a constant text, so that a sender on an audio
  // thread writes no text of its own (nor touches its thread's storage).
  std::atomic<const char*> send_error{""};
  alignas(64) MidiByteDecoder decoder{};  // the sending thread's
  // The rendering thread's: the events of the call being rendered (those
  // left from the call before first), by frame.
  PlayEvent* pending = nullptr;  // room for twice the queue
  int pending_count = 0;
  int pending_next = 0;  // with a song open: the first of them not applied yet
  bool songs_in_step = false;  // every song renders in step with its calls from its start
  bool started = false;           // channels started for live playing
  bool font_controllers = false;  // a font is in use: its controllers and pressure play
  uint8_t slot_state[2][BANK_COUNT][BANK_SLOTS] = {};  // [drum][bank][slot]: SlotState
  int32_t mix[LIVE_MAX_FRAMES * 2] = {};
};

namespace {

bool push_event(LiveEvents* live, const PlayEvent& event) {
  const size_t tail = live->tail.load(std::memory_order_relaxed);
  if (tail - live->head.load(std::memory_order_acquire) > live->mask) return false;
  live->items[tail & live->mask] = event;
  live->tail.store(tail + 1, std::memory_order_release);
  return true;
}

bool pop_event(LiveEvents* live, PlayEvent* event) {
  const size_t head = live->head.load(std::memory_order_relaxed);
  if (head == live->tail.load(std::memory_order_acquire)) return false;
  *event = live->items[head & live->mask];
  live->head.store(head + 1, std::memory_order_release);
  return true;
}

int refuse_send(LiveEvents* live, const char* reason) {
  live->send_error.store(reason, std::memory_order_relaxed);
  return -1;
}

// Queues what the bytes complete, each at frame; -1 when some did not fit.
int send_bytes(LiveEvents* live, const uint8_t* bytes, size_t length, int32_t frame) {
  int result = 0;
  PlayEvent event{};
  for (size_t i = 0; i < length; i++) {
    // A system exclusive message may complete several events.
    for (int made = decode_midi_byte(&live->decoder, bytes[i], &event); made;
         made = next_decoded_event(&live->decoder, &event)) {
      event.time = frame;
      if (push_event(live, event)) {
        if (!live->sent.load(std::memory_order_relaxed)) live->sent.store(true, std::memory_order_relaxed);
        continue;
      }
      live->lost.fetch_add(1, std::memory_order_relaxed);
      result = -1;
    }
  }
  return result;
}

EngineState& engine_of(SynthRecord* synth) { return *synth_engine_of(library_synth_of(synth)); }

// The fonts named so far read (those read before are kept); the number of
// them that could not be read (reported).
int open_fonts(SynthRecord* synth, LiveEvents* live) {
  BankState* banks = synth_banks_of(library_synth_of(synth));
  const int failed = open_named_soundfonts(banks, loading_of(engine_of(synth)));
  live->font_controllers = soundfonts_in_use(banks);
  return failed;
}

// Channels afresh, the fonts read, the control ratio from the rate.
int start_live(SynthRecord* synth, LiveEvents* live) {
  EngineState& engine = engine_of(synth);
  derive_control_ratio(engine);
  const int failed = open_fonts(synth, live);
  live_engine_start(engine);
  live->started = true;
  return failed;
}

BankTable* table_of(SynthRecord* synth, int drum, int bank) {
  const BankState* banks = synth_banks_of(library_synth_of(synth));
  return drum ? banks->drum_set_list[bank] : banks->tone_bank_list[bank];
}

void keep_instrument(SynthRecord* synth, int drum, int bank, int slot, PatchInstrument* instrument) {
  BankTable* table = table_of(synth, drum, bank);
  PatchInstrument*& kept = table->entry[slot].loaded_instrument;
  if (instrument && (!kept || kept == WANTED_MARK)) kept = instrument;
  library_live_events_of(synth)->slot_state[drum][bank][slot] = SLOT_TRIED;
}

void keep_preloaded(void* synth, int drum, int bank, int slot, PatchInstrument* instrument) {
  keep_instrument(static_cast<SynthRecord*>(synth), drum, bank, slot, instrument);
}

// The instrument of a note-on loaded now unless it is: a font's whole preset,
// or a patch slot tried once (a failed load is reported once).
void load_note_instrument(SynthRecord* synth, LiveEvents* live, const PlayEvent& event) {
  EngineState& engine = engine_of(synth);
  SoundFont* font = nullptr;
  const SfPreset* preset = nullptr;
  if (live_note_font(engine, event.channel, event.a, &font, &preset) == 0) {
    if (!soundfont_preset_loaded(font, preset)) load_whole_font_preset(FontChoice{font, preset});
    return;
  }
  int drum = 0, bank = 0, slot = 0;
  if (live_note_instrument(engine, event.channel, event.a, &drum, &bank, &slot) != 0) return;
  if (live->slot_state[drum][bank][slot] != SLOT_UNTRIED) return;
  const BankTable* table = table_of(synth, drum, bank);
  const PatchInstrument* kept = table ? table->entry[slot].loaded_instrument : nullptr;
  if (!table || (kept && kept != WANTED_MARK)) {
    live->slot_state[drum][bank][slot] = SLOT_TRIED;
    return;
  }
  keep_instrument(synth, drum, bank, slot, live_load_slot(engine, drum, bank, slot));
}

// One event as the live renderer applies it: quiet channels dropped, the
// font controllers only while a font is in use.
void apply_event(SynthRecord* synth, LiveEvents* live, const PlayEvent& sent) {
  EngineState& engine = engine_of(synth);
  const Settings& settings = *synth_settings_of(library_synth_of(synth));
  PlayEvent event = sent;
  if (!live->font_controllers && !event_without_font(&event)) return;
  if (!global_event(event.type) && ((settings.quiet_channels >> event.channel) & 1u)) return;
  if (event.type == PE_NOTE_ON && event.b != 0) load_note_instrument(synth, live, event);
  live_apply_event(engine, &event);
}

// The queued events after those left from the last call, sorted by frame
// (stably: one frame's events in the order sent). They mostly come in order,
// so an insertion sort takes a pass. At most a queue's worth is taken (what
// the sender adds meanwhile waits for the next call): those left from the
// last call came in one take, so the list never holds more than two.
int take_queued(LiveEvents* live) {
  PlayEvent event;
  for (size_t taken = 0; taken <= live->mask && pop_event(live, &event); taken++) {
    int place = live->pending_count++;
    while (place > 0 && live->pending[place - 1].time > event.time) {
      live->pending[place] = live->pending[place - 1];
      place--;
    }
    live->pending[place] = event;
  }
  return live->pending_count;
}

// The events past the call's end wait at the next call's first frame.
void carry_over(LiveEvents* live, int first) {
  const int left = live->pending_count - first;
  for (int i = 0; i < left; i++) {
    live->pending[i] = live->pending[first + i];
    live->pending[i].time = 0;
  }
  live->pending_count = left;
}

// The options changed since the last render call, applied as it starts.
void take_live_options(SynthRecord* synth, LiveEvents* live) {
  Settings& settings = *synth_settings_of(library_synth_of(synth));
  const int reverb = live->reverb_level.exchange(-1, std::memory_order_acquire);
  if (reverb >= 0) settings.reverb_level = reverb;
  const int chorus = live->chorus_level.exchange(-1, std::memory_order_acquire);
  if (chorus >= 0) settings.chorus_level = chorus;
  const int voices = live->font_voices.exchange(-1, std::memory_order_acquire);
  if (voices >= 0) live_set_font_voices(engine_of(synth), voices);
}

using Store = void (*)(const int32_t* mix, long values, void* frames, long offset);

void store_s16(const int32_t* mix, long values, void* frames, long offset) {
  to_s16(mix, int32_t(values), static_cast<int16_t*>(frames) + offset);
}

void store_f32(const int32_t* mix, long values, void* frames, long offset) {
  float* out = static_cast<float*>(frames) + offset;
  for (long i = 0; i < values; i++) out[i] = float(mix[i]) / STEP_MIX_FULL_SCALE;
}

void render_span(SynthRecord* synth, LiveEvents* live, Store store, void* frames, long from, long to) {
  while (from < to) {
    const int32_t n = int32_t(to - from < LIVE_MAX_FRAMES ? to - from : LIVE_MAX_FRAMES);
    live_render(engine_of(synth), live->mix, n);
    store(live->mix, long(n) * 2, frames, from * 2);
    from += n;
  }
}

long render_live(SynthRecord* synth, Store store, void* frames, long count) {
  LiveEvents* live = library_live_events_of(synth);
  const LibraryNoticesHeld held(synth);
  if (!live->started) start_live(synth, live);
  take_live_options(synth, live);
  const int events = take_queued(live);
  long done = 0;
  int next = 0;
  for (; next < events && live->pending[next].time < count; next++) {
    const long at = live->pending[next].time;
    render_span(synth, live, store, frames, done, at);
    done = at > done ? at : done;
    apply_event(synth, live, live->pending[next]);
  }
  render_span(synth, live, store, frames, done, count);
  carry_over(live, next);
  return count;
}

// ---- Entries ----

SynthRecord* synth_to_render_live(quavelin_synth* handle, const void* frames, long count) {
  SynthRecord* synth = library_find_synth(handle);
  if (!synth) return nullptr;
  if (!frames || count < 1) {
    library_set_error(synth, frames ? "a live render needs a count of at least 1 frame" : "no frames to render into");
    return nullptr;
  }
  if (library_song_open(synth)) {
    library_set_error(synth, "a song is open: its render plays the events");
    return nullptr;
  }
  return synth;
}

struct RenderCall {
  SynthRecord* synth;
  Store store;
  void* frames;
  long count;
};

long render_call(void* context) {
  const auto* call = static_cast<const RenderCall*>(context);
  return render_live(call->synth, call->store, call->frames, call->count);
}

long render_entry(quavelin_synth* handle, Store store, void* frames, long count) {
  SynthRecord* synth = synth_to_render_live(handle, frames, count);
  if (!synth) return -1;
  RenderCall call{synth, store, frames, count};
  return library_guarded(synth, -1, render_call, &call);
}

// ---- The fonts' programs ----

constexpr int MAX_FONTS_LISTED = 64;
constexpr int DRUM_KIT_BANK = 128;  // a font's bank of drum kits

struct ProgramsCall {
  SynthRecord* synth;
  quavelin_program_visit visit;
  void* user;
};

// The programs of the fonts read, each by the font that plays it: for a
// melodic bank the one a note of it finds, for the kits the first font's.
long programs_call(void* context) {
  const auto* call = static_cast<const ProgramsCall*>(context);
  BankState* banks = synth_banks_of(library_synth_of(call->synth));
  const SoundFont* fonts[MAX_FONTS_LISTED];
  int count = read_soundfonts(banks, fonts, MAX_FONTS_LISTED);
  if (count > MAX_FONTS_LISTED) count = MAX_FONTS_LISTED;
  std::vector<std::pair<int, const SfPreset*>> programs;  // (bank << 7 | program, preset)
  std::set<int> listed;
  for (int f = 0; f < count; f++) {
    for (const SfPreset& preset : fonts[f]->presets) {
      const int key = int(preset.bank) << 7 | (preset.program & 127);
      if (preset.bank > DRUM_KIT_BANK || listed.count(key)) continue;
      if (preset.bank < DRUM_KIT_BANK) {
        const FontChoice plays = soundfont_for_note(banks, TONE_BANK, preset.bank, preset.program);
        if (plays.preset != &preset) continue;
      }
      listed.insert(key);
      programs.emplace_back(key, &preset);
    }
  }
  std::sort(programs.begin(), programs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, preset] : programs)
    if (call->visit) call->visit(call->user, key >> 7, key & 127, preset->name.c_str());
  return long(programs.size());
}

long preload_call(void* context) {
  auto* synth = static_cast<SynthRecord*>(context);
  LiveEvents* live = library_live_events_of(synth);
  // Called again after more fonts were added, it reads them without
  // touching the channels.
  const int failed = live->started ? open_fonts(synth, live) : start_live(synth, live);
  live_preload(engine_of(synth), true, keep_preloaded, synth);
  if (failed == 0) return 0;
  library_set_error(synth, "%d SoundFont%s could not be read", failed, failed == 1 ? "" : "s");
  return -1;
}

// A sender's arguments: a channel message of status with its data bytes.
int send_message(quavelin_synth* handle, uint8_t status, int channel, int a, int b, int data_bytes, long frame) {
  if (channel < 0 || channel > 15 || a < 0 || a > 127 || b < 0 || b > 127) {
    SynthRecord* synth = library_find_synth(handle);
    return synth ? refuse_send(library_live_events_of(synth), "a channel outside 0..15 or data outside 0..127") : -1;
  }
  const uint8_t bytes[3] = {uint8_t(status | channel), uint8_t(a), uint8_t(b)};
  return quavelin_send_midi(handle, bytes, size_t(1 + data_bytes), frame);
}

}  // namespace

LiveEvents* new_live_events(long queue_events) {
  auto* live = new (std::nothrow) LiveEvents;
  if (!live) return nullptr;
  const size_t size = queue_size_for(queue_events);
  live->items = static_cast<PlayEvent*>(std::calloc(size, sizeof(PlayEvent)));
  live->pending = static_cast<PlayEvent*>(std::calloc(2 * size, sizeof(PlayEvent)));
  if (!live->items || !live->pending) {
    delete_live_events(live);
    return nullptr;
  }
  live->mask = size - 1;
  reset_byte_decoder(&live->decoder, true);  // the render side drops what no font takes
  return live;
}

void delete_live_events(LiveEvents* live) {
  if (!live) return;
  std::free(live->items);
  std::free(live->pending);
  delete live;
}

int resize_live_queue(SynthRecord* synth, long queue_events) {
  if (queue_events < LIVE_QUEUE_MIN || queue_events > LIVE_QUEUE_MAX) {
    library_set_error(synth, "an event queue of %ld: outside %ld..%ld", queue_events, LIVE_QUEUE_MIN, LIVE_QUEUE_MAX);
    return -1;
  }
  LiveEvents* live = library_live_events_of(synth);
  const size_t size = queue_size_for(queue_events);
  auto* items = static_cast<PlayEvent*>(std::calloc(size, sizeof(PlayEvent)));
  auto* pending = static_cast<PlayEvent*>(std::calloc(2 * size, sizeof(PlayEvent)));
  if (!items || !pending) {
    std::free(items);
    std::free(pending);
    library_set_error(synth, "out of memory");
    return -1;
  }
  std::free(live->items);
  std::free(live->pending);
  live->items = items;
  live->pending = pending;
  live->pending_count = 0;
  live->mask = size - 1;
  live->head.store(0, std::memory_order_relaxed);
  live->tail.store(0, std::memory_order_release);
  return 0;
}

bool live_song_call_start(SynthRecord* synth) {
  LiveEvents* live = library_live_events_of(synth);
  live->started = false;  // a later live render starts its channels afresh
  live->font_controllers = soundfonts_in_use(synth_banks_of(library_synth_of(synth)));
  take_queued(live);
  live->pending_next = 0;
  take_live_options(synth, live);
  return live->songs_in_step || live->sent.load(std::memory_order_relaxed);
}

long apply_live_events_due(SynthRecord* synth, long frame) {
  LiveEvents* live = library_live_events_of(synth);
  for (; live->pending_next < live->pending_count; live->pending_next++) {
    const PlayEvent& event = live->pending[live->pending_next];
    if (event.time > frame) return event.time;
    apply_event(synth, live, event);
  }
  return LONG_MAX;
}

void live_song_call_end(SynthRecord* synth) {
  LiveEvents* live = library_live_events_of(synth);
  carry_over(live, live->pending_next);
  live->pending_next = 0;
}

int set_songs_in_step(SynthRecord* synth, long value) {
  if (value != 0 && value != 1) {
    library_set_error(synth, "songs in step with the calls: %ld is not 0 or 1", value);
    return -1;
  }
  library_live_events_of(synth)->songs_in_step = value == 1;
  return 0;
}

extern "C" {

int quavelin_send_midi(quavelin_synth* handle, const void* bytes, size_t length, long frame) {
  SynthRecord* synth = library_find_synth(handle);
  if (!synth) return -1;
  LiveEvents* live = library_live_events_of(synth);
  if (!bytes || length == 0) return refuse_send(live, "no MIDI bytes");
  if (frame < 0) return refuse_send(live, "a frame before the call's first");
  const int32_t at = frame > INT32_MAX ? INT32_MAX : int32_t(frame);
  if (send_bytes(live, static_cast<const uint8_t*>(bytes), length, at) == 0) return 0;
  return refuse_send(live, "the event queue is full: events lost");
}

const char* quavelin_send_error(const quavelin_synth* handle) {
  SynthRecord* synth = library_find_synth(handle);
  return synth ? library_live_events_of(synth)->send_error.load(std::memory_order_relaxed) : quavelin_error(nullptr);
}

int quavelin_note_on(quavelin_synth* synth, int channel, int note, int velocity, long frame) {
  return send_message(synth, NOTE_ON, channel, note, velocity, 2, frame);
}

int quavelin_note_off(quavelin_synth* synth, int channel, int note, long frame) {
  return send_message(synth, NOTE_OFF, channel, note, NOTE_OFF_VELOCITY, 2, frame);
}

int quavelin_control(quavelin_synth* synth, int channel, int controller, int value, long frame) {
  return send_message(synth, CONTROL, channel, controller, value, 2, frame);
}

int quavelin_program(quavelin_synth* synth, int channel, int program, long frame) {
  return send_message(synth, PROGRAM, channel, program, 0, 1, frame);
}

int quavelin_pitch_bend(quavelin_synth* synth, int channel, int bend, long frame) {
  if (bend < 0 || bend > BEND_MAX) {
    SynthRecord* record = library_find_synth(synth);
    return record ? refuse_send(library_live_events_of(record), "a bend outside 0..16383") : -1;
  }
  return send_message(synth, PITCH_BEND, channel, bend & 127, bend >> 7, 2, frame);
}

int quavelin_set_live_option(quavelin_synth* handle, int option, long value) {
  SynthRecord* synth = library_find_synth(handle);
  if (!synth) return -1;
  LiveEvents* live = library_live_events_of(synth);
  const bool level = option == QUAVELIN_OPT_REVERB_LEVEL || option == QUAVELIN_OPT_CHORUS_LEVEL;
  if (level && value >= 0 && value <= 127) {
    (option == QUAVELIN_OPT_REVERB_LEVEL ? live->reverb_level : live->chorus_level)
        .store(int(value), std::memory_order_release);
    return 0;
  }
  if (option == QUAVELIN_OPT_FONT_VOICES && value >= MIN_FONT_VOICES && value <= MAX_FONT_VOICES) {
    live->font_voices.store(int(value), std::memory_order_release);
    return 0;
  }
  refuse_send(live, "not an option that changes while rendering, or out of its range");
  return -1;
}

unsigned long long quavelin_events_lost(const quavelin_synth* handle) {
  SynthRecord* synth = library_find_synth(handle);
  return synth ? library_live_events_of(synth)->lost.load(std::memory_order_relaxed) : 0;
}

int quavelin_font_programs(quavelin_synth* handle, quavelin_program_visit visit, void* user) {
  SynthRecord* synth = library_find_synth(handle);
  if (!synth) return -1;
  library_hand_on_notices(synth);
  ProgramsCall call{synth, visit, user};
  return int(library_guarded(synth, -1, programs_call, &call));
}

int quavelin_preload(quavelin_synth* handle) {
  SynthRecord* synth = library_find_synth(handle);
  if (!synth) return -1;
  library_hand_on_notices(synth);
  if (library_song_open(synth)) {
    library_set_error(synth, "a song is open: close it first");
    return -1;
  }
  return int(library_guarded(synth, -1, preload_call, synth));
}

long quavelin_render_live_s16(quavelin_synth* synth, int16_t* frames, long count) {
  return render_entry(synth, store_s16, frames, count);
}

long quavelin_render_live_f32(quavelin_synth* synth, float* frames, long count) {
  return render_entry(synth, store_f32, frames, count);
}

}  // extern "C"
