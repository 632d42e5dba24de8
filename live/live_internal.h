// Live playing, inside view: the lock-free rings between threads, the event
// source interface and the render side. For live/'s own files and tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/message_ring.h"
#include "midi/midi.h"

// ---- Single-producer, single-consumer ring ----
// One thread pushes, one other pops; neither ever waits, locks or allocates.
template <typename T, size_t N>
class SpscRing {
  static_assert((N & (N - 1)) == 0, "N is a power of two");

 public:
  bool push(const T& item) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == N) return false;  // full: dropped
    items_[tail & (N - 1)] = item;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  bool pop(T* item) {
    const size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    *item = items_[head & (N - 1)];
    head_.store(head + 1, std::memory_order_release);
    return true;
  }
  // The next item without taking it; false when empty. Consumer only.
  bool peek(T* item) const {
    const size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    *item = items_[head & (N - 1)];
    return true;
  }
  bool empty() const { return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire); }

 private:
  T items_[N] = {};
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
};

// ---- Timed events ----
constexpr int64_t NS_PER_SECOND = 1000000000;
struct TimedEvent {
  int64_t time_ns;  // CLOCK_MONOTONIC when the event arrived
  PlayEvent event;  // time field unused
};
constexpr size_t SOURCE_RING_EVENTS = 8192;  // per source: a second of a very dense stream
using EventRing = SpscRing<TimedEvent, SOURCE_RING_EVENTS>;

int64_t monotonic_ns();

// ---- Event sources ----
// A source turns outside input into events on its own thread (or, for JACK
// MIDI, on the JACK process thread) and pushes them into its ring.
struct LiveSettings;
struct LiveSource {
  const char* kind;         // "alsa", "jack", "path"
  EventRing ring;           // filled by the source, emptied by the render thread
  std::atomic<int> ended{0};       // 1: the input ended (end of file): the program stops
  std::atomic<uint32_t> dropped{0};  // events lost to a full ring
  void* state = nullptr;    // the implementation's own record
  // Set before open: a font is in use, so the decoder makes the controllers
  // and pressure only font voices take.
  bool font_controllers = false;
  const MessageTarget* messages = nullptr;  // set before open: where the source reports
  const LiveSettings* settings = nullptr;   // set before open: the live options
  int (*open)(LiveSource* source, const char* argument) = nullptr;  // 0, or -1 after reporting
  void (*close)(LiveSource* source) = nullptr;  // stops its thread, frees its state
};

// Pushes an event stamped now; counts it as dropped when the ring is full.
void push_live_event(LiveSource* source, const PlayEvent& event, int64_t time_ns);
// Feeds raw bytes through a decoder and pushes every event they complete.
void push_midi_bytes(LiveSource* source, MidiByteDecoder* decoder, const uint8_t* bytes, size_t count,
                     int64_t time_ns);

// The three kinds; each fills in the operations of a record.
void make_path_source(LiveSource* source);
void make_alsa_source(LiveSource* source);
void make_jack_source(LiveSource* source);

// ---- ALSA sequencer decoding (tested with a double of the sequencer) ----
struct snd_seq_event;
// The MIDI bytes of one sequencer event (at most 3, or a SysEx's own bytes in
// *sysex); the number of bytes in out, 0 for events that make no sound.
int seq_event_bytes(const snd_seq_event* event, uint8_t out[12], const uint8_t** sysex, size_t* sysex_length);

// ---- The render side ----
constexpr int LIVE_MAX_SOURCES = 8;
constexpr int PARKED_NOTES = 64;      // notes waiting for their instrument at once
constexpr int EVENTS_PER_PERIOD = 1024;  // taken from the rings per period, the rest waits

struct LiveCounters {
  std::atomic<uint64_t> events{0};        // events applied
  std::atomic<int> voices{0};             // voices sounding after the last period
  std::atomic<uint32_t> xruns{0};         // periods the output ran dry (JACK: the server's count)
  std::atomic<uint32_t> dropped_notes{0}; // notes whose instrument came too late
  std::atomic<uint64_t> frames{0};        // frames rendered
};

// Instrument loading between the render thread and the loader thread: a
// patch slot, or (font set) a SoundFont preset, whose samples the loader reads
// whole; the render thread starts its notes once soundfont_preset_loaded says so.
struct SoundFont;
struct SfPreset;
struct EngineState;

struct LoadRequest {
  uint8_t drum;
  uint8_t bank;
  uint8_t slot;
  void* instrument;  // the answer: the loaded instrument, or null when it failed
  SoundFont* font;   // null: a patch slot
  const SfPreset* preset;
};
constexpr int FONT_LOADS_PENDING = 64;  // font presets asked for and not answered yet
constexpr size_t LOAD_RING_SIZE = 512;
using LoadRing = SpscRing<LoadRequest, LOAD_RING_SIZE>;

// An event at a frame offset inside a period.
struct OffsetEvent {
  int32_t offset;
  PlayEvent event;
};

struct LiveRenderer {
  // The engine of the synthesizer played, and through it its settings and
  // banks: the render thread, the loader and the JACK callback use this one.
  EngineState* engine;
  LiveSource* sources[LIVE_MAX_SOURCES];
  int source_count;
  int32_t rate;
  int64_t previous_start_ns;  // monotonic time the previous period started
  int64_t frame;              // frames rendered so far
  LoadRing requests;          // render thread -> loader
  LoadRing answers;           // loader -> render thread
  // Render thread -> status thread: the notices raised while rendering, the
  // renderer's own (notes dropped) and the engine's (set_render_notices).
  MessageRing notices;
  uint8_t slot_state[2][128][128];  // [drum][bank][slot]: SLOT_*
  const SfPreset* font_loading[FONT_LOADS_PENDING];  // presets the loader has not answered yet
  int font_loading_count;
  struct Parked {
    PlayEvent event;
    int64_t deadline;  // frame after which the note is dropped
  } parked[PARKED_NOTES];
  int parked_count;
  std::atomic<int> stopping{0};  // set by the main thread: release every note, then finish
  std::atomic<int> finished{0};  // set by the render thread when the tail has rung out
  int64_t stop_frame;            // render thread: when the stop was seen, -1 before
  OffsetEvent period_events[EVENTS_PER_PERIOD];  // render thread: this period's, in frame order
  LiveCounters counters;  // written by the render thread, read by the status thread
};
enum SlotState : uint8_t { SLOT_UNKNOWN = 0, SLOT_LOADING = 1, SLOT_READY = 2 };

// Ready to render from the engine's current state at the rate, its notice ring empty.
void start_renderer(LiveRenderer* renderer, EngineState* engine, int32_t rate);
// One period of frames (1..LIVE_MAX_FRAMES) into out, with every event that
// arrived since the previous period applied at its frame (one period later
// than it came, so the spacing of events is kept). Extra events with frame
// offsets inside this period (JACK MIDI) may be given sorted by offset.
void render_period(LiveRenderer* renderer, int32_t* out, int32_t frames, const OffsetEvent* extra = nullptr,
                   int extra_count = 0);
// Marks every mapped instrument loaded or the ones given, on the calling thread before rendering starts.
void mark_slot_ready(LiveRenderer* renderer, int drum, int bank, int slot, void* instrument);

// The loader thread: answers requests until *stop is set.
void run_loader(LiveRenderer* renderer, const std::atomic<int>* stop);

// ---- JACK MIDI in the same process callback ----
// With the JACK audio output the renderer runs in the same callback as the
// MIDI port's reading: the cycle's events go straight to it, frame-exact,
// instead of through the ring.
void jack_source_feed_renderer(LiveSource* source, bool same_cycle);
// The events the MIDI port gave this cycle, by offset (process thread only).
int jack_source_cycle_events(LiveSource* source, const OffsetEvent** events);
