// The render side of live playing: events from the sources' rings placed at
// their frame in the period, notes held back while their instrument loads,
// the loader thread, and the stop that lets released notes ring out.
#include <chrono>
#include <ctime>
#include <thread>

#include "base/settings.h"
#include "engine/engine.h"
#include "instruments/instruments.h"
#include "instruments/soundfont.h"
#include "live/live.h"
#include "live/live_internal.h"
#include "output/output.h"

namespace {

constexpr int LOADER_IDLE_MS = 1;  // the loader looks for requests this often

int values_per_frame(const LiveRenderer* r) {
  return (engine_output(*r->engine).current_output->format & FMT_MONO) ? 1 : 2;
}

BankTable* table_of(const LiveRenderer* r, int drum, int bank) {
  const BankState* banks = engine_banks(*r->engine);
  return drum ? banks->drum_set_list[bank] : banks->tone_bank_list[bank];
}

bool font_loading(const LiveRenderer* r, const SfPreset* preset) {
  for (int i = 0; i < r->font_loading_count; i++)
    if (r->font_loading[i] == preset) return true;
  return false;
}

void font_loaded(LiveRenderer* r, const SfPreset* preset) {
  for (int i = 0; i < r->font_loading_count; i++)
    if (r->font_loading[i] == preset) {
      r->font_loading[i] = r->font_loading[--r->font_loading_count];
      return;
    }
}

// Instruments the loader finished: into their tables, and ready; font
// presets are ready by their own flag and only leave the waiting list.
void take_answers(LiveRenderer* r) {
  LoadRequest answer;
  while (r->answers.pop(&answer)) {
    if (answer.font)
      font_loaded(r, answer.preset);
    else
      mark_slot_ready(r, answer.drum, answer.bank, answer.slot, answer.instrument);
  }
}

// Asks the loader for a font preset once; nothing while the list or the ring is full (asked again later).
void request_preset(LiveRenderer* r, SoundFont* font, const SfPreset* preset) {
  if (font_loading(r, preset) || r->font_loading_count == FONT_LOADS_PENDING) return;
  if (!r->requests.push(LoadRequest{0, 0, 0, nullptr, font, preset})) return;
  r->font_loading[r->font_loading_count++] = preset;
}

// SLOT_READY once every sample of the preset is in memory, else SLOT_LOADING after asking.
int preset_readiness(LiveRenderer* r, SoundFont* font, const SfPreset* preset) {
  if (soundfont_preset_loaded(font, preset)) return SLOT_READY;
  request_preset(r, font, preset);
  return SLOT_LOADING;
}

// Asks the loader for a slot once; false while the request ring is full.
bool request_slot(LiveRenderer* r, int drum, int bank, int slot) {
  uint8_t& state = r->slot_state[drum][bank][slot];
  if (state != SLOT_UNKNOWN) return true;
  if (!r->requests.push(LoadRequest{uint8_t(drum), uint8_t(bank), uint8_t(slot), nullptr, nullptr, nullptr}))
    return false;
  state = SLOT_LOADING;
  return true;
}

// SLOT_READY when a note-on can start now (also when it plays the default
// patch or nothing at all), else the state of its instrument after asking.
int note_readiness(LiveRenderer* r, const PlayEvent& event) {
  SoundFont* font = nullptr;
  const SfPreset* preset = nullptr;
  if (live_note_font(*r->engine, event.channel, event.a, &font, &preset) == 0)
    return preset_readiness(r, font, preset);
  int drum = 0, bank = 0, slot = 0;
  if (live_note_instrument(*r->engine, event.channel, event.a, &drum, &bank, &slot) != 0) return SLOT_READY;
  request_slot(r, drum, bank, slot);
  return r->slot_state[drum][bank][slot];
}

void drop_note(LiveRenderer* r, const PlayEvent& event) {
  r->counters.dropped_notes.fetch_add(1, std::memory_order_relaxed);
  int drum = 0, bank = 0, slot = 0;
  live_note_instrument(*r->engine, event.channel, event.a, &drum, &bank, &slot);
  message(message_ring_target(&r->notices), MSG_INFO, LVL_NOISY, "Note %d on channel %d dropped: %s %d still loading",
          event.a, event.channel + 1, drum ? "drum" : "program", slot);
}

void park_note(LiveRenderer* r, const PlayEvent& event) {
  if (r->parked_count == PARKED_NOTES) {
    drop_note(r, event);
    return;
  }
  const int64_t wait = int64_t(r->rate) * LIVE_LOAD_WAIT_MS / 1000;
  r->parked[r->parked_count++] = LiveRenderer::Parked{event, r->frame + wait};
}

void remove_parked(LiveRenderer* r, int index) {
  for (int i = index + 1; i < r->parked_count; i++) r->parked[i - 1] = r->parked[i];
  r->parked_count--;
}

// A note-off for a note still waiting for its instrument: the note never starts.
void cancel_parked(LiveRenderer* r, const PlayEvent& event) {
  for (int i = 0; i < r->parked_count; i++) {
    const PlayEvent& held = r->parked[i].event;
    if (held.channel == event.channel && held.a == event.a) {
      remove_parked(r, i);
      return;
    }
  }
}

// Program and bank changes start loading the channel's new instrument at once
// (on a drum channel only a font's kit, found by its key 0).
void prefetch_channel(LiveRenderer* r, int channel) {
  SoundFont* font = nullptr;
  const SfPreset* preset = nullptr;
  if (live_note_font(*r->engine, channel, 0, &font, &preset) == 0) {
    preset_readiness(r, font, preset);
    return;
  }
  int drum = 0, bank = 0, slot = 0;
  if (live_note_instrument(*r->engine, channel, 0, &drum, &bank, &slot) == 0 && !drum)
    request_slot(r, drum, bank, slot);
}

void apply(LiveRenderer* r, const PlayEvent& event) {
  live_apply_event(*r->engine, &event);
  r->counters.events.fetch_add(1, std::memory_order_relaxed);
}

// Applies one event, holding a note-on back while its instrument loads.
void apply_gated(LiveRenderer* r, const PlayEvent& event) {
  if (!global_event(event.type) && ((engine_settings(*r->engine).quiet_channels >> event.channel) & 1u))
    return;
  const bool note_on = event.type == PE_NOTE_ON && event.b != 0;
  const bool note_off = event.type == PE_NOTE_OFF || (event.type == PE_NOTE_ON && event.b == 0);
  if (note_on && note_readiness(r, event) != SLOT_READY) {
    park_note(r, event);
    return;
  }
  if (note_off) cancel_parked(r, event);
  apply(r, event);
  if (event.type == PE_PROGRAM || event.type == PE_BANK_SELECT) prefetch_channel(r, event.channel);
}

// Parked notes whose instrument is ready start now; those that waited too long are dropped.
void start_parked(LiveRenderer* r) {
  for (int i = 0; i < r->parked_count;) {
    const PlayEvent event = r->parked[i].event;
    if (note_readiness(r, event) == SLOT_READY) {
      remove_parked(r, i);
      apply(r, event);
    } else if (r->frame >= r->parked[i].deadline) {
      remove_parked(r, i);
      drop_note(r, event);
    } else {
      i++;
    }
  }
}

// The frame in this period of an event that arrived during the previous one.
int32_t frame_offset(const LiveRenderer* r, int64_t time_ns, int32_t frames) {
  const int64_t since = time_ns - r->previous_start_ns;
  if (since <= 0) return 0;
  const int64_t offset = since * r->rate / NS_PER_SECOND;
  return offset >= frames ? frames - 1 : int32_t(offset);
}

// Inserts keeping offsets in order, after any equal ones (events of one source stay in order).
void insert_sorted(OffsetEvent* list, int* count, const OffsetEvent& item) {
  int place = *count;
  while (place > 0 && list[place - 1].offset > item.offset) {
    list[place] = list[place - 1];
    place--;
  }
  list[place] = item;
  (*count)++;
}

// Events of every ring that arrived before now, and the extra ones, by frame.
int gather_events(LiveRenderer* r, OffsetEvent* list, int64_t now, int32_t frames, const OffsetEvent* extra,
                  int extra_count) {
  int count = 0;
  for (int i = 0; i < extra_count && count < EVENTS_PER_PERIOD; i++) insert_sorted(list, &count, extra[i]);
  for (int s = 0; s < r->source_count; s++) {
    TimedEvent timed;
    while (count < EVENTS_PER_PERIOD && r->sources[s]->ring.peek(&timed) && timed.time_ns < now) {
      r->sources[s]->ring.pop(&timed);
      insert_sorted(list, &count, OffsetEvent{frame_offset(r, timed.time_ns, frames), timed.event});
    }
  }
  return count;
}

void follow_stop(LiveRenderer* r) {
  if (r->stop_frame < 0) {
    if (!r->stopping.load(std::memory_order_acquire)) return;
    live_release_all(*r->engine);
    r->parked_count = 0;
    r->stop_frame = r->frame;
  }
  const int64_t tail = int64_t(r->rate) * LIVE_TAIL_MS / 1000;
  if (live_sounding_voices(*r->engine) == 0 || r->frame - r->stop_frame >= tail)
    r->finished.store(1, std::memory_order_release);
}

}  // namespace

int64_t monotonic_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * NS_PER_SECOND + t.tv_nsec;
}

void push_live_event(LiveSource* source, const PlayEvent& event, int64_t time_ns) {
  if (!source->ring.push(TimedEvent{time_ns, event})) source->dropped.fetch_add(1, std::memory_order_relaxed);
}

void push_midi_bytes(LiveSource* source, MidiByteDecoder* decoder, const uint8_t* bytes, size_t count,
                     int64_t time_ns) {
  PlayEvent event{};
  for (size_t i = 0; i < count; i++)
    for (int made = decode_midi_byte(decoder, bytes[i], &event); made; made = next_decoded_event(decoder, &event))
      push_live_event(source, event, time_ns);
}

void start_renderer(LiveRenderer* r, EngineState* engine, int32_t rate) {
  r->engine = engine;
  r->rate = rate;
  r->previous_start_ns = monotonic_ns();
  r->frame = 0;
  r->parked_count = 0;
  r->font_loading_count = 0;
  r->stop_frame = -1;
  message_ring_init(&r->notices);
  live_engine_start(*r->engine);
}

void mark_slot_ready(LiveRenderer* r, int drum, int bank, int slot, void* instrument) {
  BankTable* table = table_of(r, drum, bank);
  if (table && !table->entry[slot].loaded_instrument)
    table->entry[slot].loaded_instrument = static_cast<PatchInstrument*>(instrument);
  r->slot_state[drum][bank][slot] = SLOT_READY;
}

void render_period(LiveRenderer* r, int32_t* out, int32_t frames, const OffsetEvent* extra, int extra_count) {
  OffsetEvent* list = r->period_events;
  if (frames > LIVE_MAX_FRAMES) frames = LIVE_MAX_FRAMES;
  const int64_t now = monotonic_ns();
  take_answers(r);
  start_parked(r);
  const int count = gather_events(r, list, now, frames, extra, extra_count);
  const int values = values_per_frame(r);
  int32_t done = 0;
  for (int i = 0; i < count; i++) {
    const int32_t offset = list[i].offset < frames ? list[i].offset : frames - 1;
    if (offset > done) {
      live_render(*r->engine, out + done * values, offset - done);
      done = offset;
    }
    apply_gated(r, list[i].event);
  }
  live_render(*r->engine, out + done * values, frames - done);
  r->previous_start_ns = now;
  r->frame += frames;
  r->counters.frames.fetch_add(uint64_t(frames), std::memory_order_relaxed);
  r->counters.voices.store(live_sounding_voices(*r->engine), std::memory_order_relaxed);
  follow_stop(r);
}

void run_loader(LiveRenderer* r, const std::atomic<int>* stop) {
  while (!stop->load(std::memory_order_acquire)) {
    LoadRequest request;
    if (!r->requests.pop(&request)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(LOADER_IDLE_MS));
      continue;
    }
    if (request.font)
      load_whole_font_preset(FontChoice{request.font, request.preset});
    else
      request.instrument = load_bank_slot(engine_banks(*r->engine), loading_of(*r->engine),
                                          request.drum ? DRUM_SET : TONE_BANK, request.bank, request.slot);
    while (!r->answers.push(request) && !stop->load(std::memory_order_acquire))
      std::this_thread::sleep_for(std::chrono::milliseconds(LOADER_IDLE_MS));
  }
}
