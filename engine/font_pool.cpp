// The SoundFont voices' own pool: its slots, sized when a synthesizer is set
// up (never on the render path), and the rule that frees a slot when every
// one sounds. Layered fonts start two to four voices a note, so the pool is
// far larger than the patch voices' and has a stealing rule of its own.
#include <cstdlib>
#include <cstring>

#include "base/settings.h"
#include "engine/engine_internal.h"

namespace {

// The pool's arrays, allocated together.
struct PoolMemory {
  VoiceState* voices;
  FontVoice* font_voices;
  uint32_t* note_of;
  int16_t* pending;
};

void free_pool_memory(const PoolMemory& m) {
  std::free(m.voices);
  std::free(m.font_voices);
  std::free(m.note_of);
  std::free(m.pending);
}

// Zeroed arrays for the patch voices and `capacity` font slots; all null when memory ran out.
PoolMemory allocate_pool(int32_t capacity) {
  const size_t n = size_t(capacity);
  PoolMemory m{static_cast<VoiceState*>(std::calloc(size_t(VOICE_COUNT) + n, sizeof(VoiceState))),
               static_cast<FontVoice*>(std::calloc(n, sizeof(FontVoice))),
               static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t))),
               static_cast<int16_t*>(std::calloc(n, sizeof(int16_t)))};
  if (m.voices && m.font_voices && m.note_of && m.pending) return m;
  free_pool_memory(m);
  return PoolMemory{};
}

int32_t wanted_capacity(const Settings& settings) {
  const int n = settings.font_voices;
  return n < MIN_FONT_VOICES ? MIN_FONT_VOICES : n > MAX_FONT_VOICES ? MAX_FONT_VOICES : n;
}

// A released voice this far down (60 dB, the usual measure of a sound that
// has decayed) has died away: reusing its slot cuts no audible note.
constexpr float DIED_AWAY_GAIN = 0.001f;

bool is_released(uint8_t state) { return state == VS_RELEASED || state == VS_DYING; }
bool is_sounding_note(uint8_t state) { return state == VS_HELD || state == VS_PEDAL; }

// The best candidate so far by one ordering: higher age first, then lower level.
struct Candidate {
  int voice = -1;
  uint32_t age = 0;
  int32_t level = 0;

  void offer_oldest(int v, uint32_t a, int32_t l) {
    if (voice < 0 || a > age || (a == age && l < level)) *this = Candidate{v, a, l};
  }
  void offer_quietest(int v, uint32_t a, int32_t l) {
    if (voice < 0 || l < level || (l == level && a > age)) *this = Candidate{v, a, l};
  }
};

// Whether taking the voice's slot cuts what is heard: not for a voice being
// faded out already (cut before), nor for a released one that died away.
bool cuts_a_note(EngineState& engine, int voice) {
  const uint8_t state = engine.voices[voice].state;
  if (state == VS_DYING) return false;
  return state != VS_RELEASED || font_voice_of(engine, voice).gain >= DIED_AWAY_GAIN;
}

// The lowest-numbered idle slot below the pool's used ones (*idle set), or
// else the slot the stealing rule frees: -1 when only the note's own voices
// sound. One pass over the slots serves both, as a full pool needs both.
int idle_slot_or_victim(const EngineState& engine, int channel, uint32_t note, bool* idle) {
  const FontPool& pool = engine.font_pool;
  const VoiceState* slots = engine.voices + FONT_SLOT_BASE;
  Candidate released, on_channel, anywhere;
  *idle = false;
  const int32_t open = pool.used < pool.limit ? pool.used : pool.limit;
  for (int k = 0; k < open; k++) {
    const VoiceState& s = slots[k];
    if (s.state == VS_IDLE) {
      *idle = true;
      return FONT_SLOT_BASE + k;
    }
    const uint32_t age = note - pool.note_of[k];  // wraps with the count: older is larger
    if (is_released(s.state)) {
      released.offer_quietest(FONT_SLOT_BASE + k, age, s.level_left);
    } else if (is_sounding_note(s.state) && pool.note_of[k] != note) {
      anywhere.offer_oldest(FONT_SLOT_BASE + k, age, s.level_left);
      if (s.channel == channel) on_channel.offer_oldest(FONT_SLOT_BASE + k, age, s.level_left);
    }
  }
  if (released.voice >= 0) return released.voice;
  return on_channel.voice >= 0 ? on_channel.voice : anywhere.voice;
}

}  // namespace

EngineState::~EngineState() {
  free_pool_memory(PoolMemory{voices, font_voices, font_pool.note_of, font_pending});
}

int voice_slots(const EngineState& engine) { return FONT_SLOT_BASE + engine.font_pool.used; }

namespace {

// A pool of the wanted size in place of the engine's; false when memory ran out.
bool reallocate_pool(EngineState& engine, int32_t capacity) {
  const PoolMemory m = allocate_pool(capacity);
  if (!m.voices) return false;
  FontPool& pool = engine.font_pool;
  free_pool_memory(PoolMemory{engine.voices, engine.font_voices, pool.note_of, engine.font_pending});
  engine.voices = m.voices;
  engine.font_voices = m.font_voices;
  engine.font_pending = m.pending;
  pool = FontPool{capacity, 0, 0, m.note_of, capacity};
  return true;
}

}  // namespace

int size_font_pool(EngineState& engine) {
  const int32_t capacity = wanted_capacity(*engine.settings);
  FontPool& pool = engine.font_pool;
  const bool sized = (engine.voices && pool.capacity == capacity) || reallocate_pool(engine, capacity);
  if (engine.settings->interpolation == FONT_SINC) font_sinc_prepare();  // its tables, before any render
  if (engine.voices)
    std::memset(engine.voices, 0, sizeof(VoiceState) * size_t(FONT_SLOT_BASE + pool.capacity));
  pool.used = 0;
  pool.limit = pool.capacity;
  engine.font_pending_count = 0;
  return sized ? 0 : -1;
}

void set_font_voice_limit(EngineState& engine, int32_t voices) {
  FontPool& pool = engine.font_pool;
  pool.limit = voices < 1 ? 1 : voices > pool.capacity ? pool.capacity : voices;
  for (int32_t k = pool.limit; k < pool.used; k++) {
    VoiceState& v = engine.voices[FONT_SLOT_BASE + k];
    if (v.state != VS_IDLE) v.state = VS_DYING;  // faded out at its next run, then idle
  }
}

uint32_t next_font_note(EngineState& engine) { return ++engine.font_pool.notes; }

int take_font_slot(EngineState& engine, int channel, uint32_t note) {
  FontPool& pool = engine.font_pool;
  bool idle = false;
  int voice = idle_slot_or_victim(engine, channel, note, &idle);
  if (!idle && pool.used < pool.limit) {
    voice = FONT_SLOT_BASE + pool.used++;  // a slot never used since the pool was emptied
  } else if (!idle) {
    if (voice < 0) return -1;
    if (cuts_a_note(engine, voice)) engine.notes_cut++;
    engine.voices[voice].state = VS_IDLE;  // reused at once, without a fade
    engine.player_callbacks->show_note(engine.player_callbacks->context, voice);
  }
  pool.note_of[voice - FONT_SLOT_BASE] = note;
  return voice;
}
