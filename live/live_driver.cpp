// The live driver: opens the sources, starts the loader and status threads,
// renders period after period (on this thread for the ALSA device and files,
// in JACK's process callback for the JACK output), and stops cleanly: every
// note released, the tail rung out, the output drained.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <thread>

#include "base/settings.h"
#include "base/stop_signals.h"
#include "engine/engine.h"
#include "instruments/instruments.h"
#include "instruments/soundfont.h"
#include "live/live.h"
#include "live/live_internal.h"
#include "output/output.h"
#include "platform/jack_client.h"
#include "base/message.h"
#include "base/message_ring.h"



namespace {

constexpr int WATCH_MS = 5;             // the main thread looks for a stop this often
constexpr int STATUS_INTERVAL_MS = 1000;
constexpr int FINISH_GRACE_MS = 1000;   // beyond the tail, for a renderer that stopped being called

struct LiveRun {
  EngineState* engine = nullptr;  // the synthesizer's that plays
  const LiveSettings* settings = nullptr;
  OutputState* output = nullptr;  // and its output
  LiveSource* sources[LIVE_MAX_SOURCES] = {};
  int source_count = 0;
  LiveRenderer* renderer = nullptr;
  std::atomic<int> threads_stop{0};
  LiveSource* jack_midi = nullptr;  // the JACK MIDI source when there is one
  int32_t mix[LIVE_MAX_FRAMES * 2] = {};  // the period or JACK cycle being rendered
};

bool plays_through_jack(const LiveRun& run) { return run.output->current_output->letter == 'j'; }

void run_named_loader(LiveRenderer* renderer, const std::atomic<int>* stop) {
  pthread_setname_np(pthread_self(), "live-loader");
  run_loader(renderer, stop);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void make_source(LiveSource* source, const char* name) {
  if (std::strcmp(name, "alsa") == 0) {
    make_alsa_source(source);
  } else if (std::strcmp(name, "jack") == 0) {
    make_jack_source(source);
  } else {
    make_path_source(source);
  }
}

void close_sources(LiveRun& run) {
  for (int i = run.source_count - 1; i >= 0; i--) {
    run.sources[i]->close(run.sources[i]);
    delete run.sources[i];
  }
  run.source_count = 0;
}

int open_sources(LiveRun& run, int count, char** names) {
  static const char* default_names[] = {"alsa"};
  if (count == 0) {
    count = 1;
    names = const_cast<char**>(default_names);
  }
  if (count > LIVE_MAX_SOURCES) {
    message(engine_messages(*run.engine), MSG_ERROR, LVL_NORMAL, "At most %d live sources", LIVE_MAX_SOURCES);
    return -1;
  }
  for (int i = 0; i < count; i++) {
    auto* source = new LiveSource;
    make_source(source, names[i]);
    source->font_controllers = soundfonts_in_use(engine_banks(*run.engine));
    source->messages = engine_messages(*run.engine);
    source->settings = run.settings;
    if (source->open(source, names[i]) != 0) {
      delete source;
      close_sources(run);
      return -1;
    }
    run.sources[run.source_count++] = source;
    if (std::strcmp(source->kind, "jack") == 0) run.jack_midi = source;
  }
  return 0;
}

void mark_preloaded(void* renderer, int drum, int bank, int slot, PatchInstrument* instrument) {
  mark_slot_ready(static_cast<LiveRenderer*>(renderer), drum, bank, slot, instrument);
}

// --preload: every mapped slot and font preset; else the program the channels start with.
void preload_instruments(LiveRenderer* r, const LiveSettings& settings) {
  live_preload(*r->engine, settings.preload != 0, mark_preloaded, r);
}

bool a_source_ended(const LiveRun& run) {
  for (int i = 0; i < run.source_count; i++)
    if (run.sources[i]->ended.load()) return true;
  return false;
}

bool stop_asked(const LiveRun& run) {
  return stop_signal() != 0 || a_source_ended(run) || output_write_error(*run.output) != 0 ||
         (plays_through_jack(run) && jack_server_gone());
}

uint32_t xrun_count(const LiveRun& run) {
  return plays_through_jack(run) ? jack_xrun_count() : device_underruns.load();
}

// The JACK part of the status line: the longest callback against the period,
// and over the last interval the process thread's CPU time per cycle (its
// thread clock, read from here) and its share of a core, and the server's
// DSP load. What the callback costs shows whether it could cause an xrun.
void jack_status(char* text, size_t size, JackCycleFigures* last, double seconds) {
  const JackCycleFigures now = jack_cycle_figures();
  const uint64_t cycles = now.cycles - last->cycles;
  const uint64_t cpu_us = now.thread_cpu_us - last->thread_cpu_us;
  const double cpu_per_cycle = cycles ? double(cpu_us) / double(cycles) : 0.0;
  const double core_percent = seconds > 0 ? double(cpu_us) / seconds / 1e4 : 0.0;
  std::snprintf(text, size,
                ", longest cycle %u of %u us, process thread %.0f us CPU a cycle (%.2f%% of a core), DSP load %.1f%%",
                unsigned(jack_longest_cycle_us()), unsigned(jack_period_us()), cpu_per_cycle, core_percent,
                double(now.dsp_load));
  *last = now;
}

uint32_t events_dropped(const LiveRun& run) {
  uint32_t dropped = 0;
  for (int i = 0; i < run.source_count; i++) dropped += run.sources[i]->dropped.load(std::memory_order_relaxed);
  return dropped;
}

// Events lost to a full queue since the last report, said at -v.
void report_dropped_events(const LiveRun& run, uint32_t* reported) {
  const uint32_t dropped = events_dropped(run);
  if (dropped == *reported) return;
  message(engine_messages(*run.engine), MSG_WARNING, LVL_VERBOSE,
          "Live: %u events dropped: they came faster than they could be played", unsigned(dropped - *reported));
  *reported = dropped;
}

// Messages for the render thread, which sends none itself: the status line
// every second and the notices its ring holds (notes dropped for an
// instrument that came too late, the voices' handlers' notices).
void run_status(LiveRun* run) {
  pthread_setname_np(pthread_self(), "live-status");  // tells it from the render thread in a trace
  uint64_t last_events = run->renderer->counters.events.load();
  auto last = std::chrono::steady_clock::now();
  JackCycleFigures last_cycles = jack_cycle_figures();
  uint32_t dropped_reported = 0;
  while (!run->threads_stop.load()) {
    sleep_ms(WATCH_MS * 10);
    message_ring_drain(&run->renderer->notices, engine_messages(*run->engine));
    report_dropped_events(*run, &dropped_reported);
    auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(STATUS_INTERVAL_MS)) continue;
    const uint64_t events = run->renderer->counters.events.load();
    char jack_part[160] = "";
    if (plays_through_jack(*run))
      jack_status(jack_part, sizeof jack_part, &last_cycles, std::chrono::duration<double>(now - last).count());
    message(engine_messages(*run->engine), MSG_INFO, LVL_NOISY, "Live: %d events/s, %d voices, %u xruns%s",
            int(events - last_events), run->renderer->counters.voices.load(), unsigned(xrun_count(*run)), jack_part);
    last_events = events;
    last = now;
  }
}

// JACK's process thread: this cycle's MIDI port events at their frames.
void render_jack_cycle(float* left, float* right, uint32_t frames, void* context) {
  auto* run = static_cast<LiveRun*>(context);
  int32_t* mix = run->mix;
  const OffsetEvent* extra = nullptr;
  int extra_count = run->jack_midi ? jack_source_cycle_events(run->jack_midi, &extra) : 0;
  const int mono = (run->output->current_output->format & FMT_MONO) != 0;
  for (uint32_t done = 0; done < frames;) {
    const uint32_t count = frames - done < uint32_t(LIVE_MAX_FRAMES) ? frames - done : uint32_t(LIVE_MAX_FRAMES);
    render_period(run->renderer, mix, int32_t(count), extra, extra_count);
    mix_to_float(mix, count, mono, left + done, right + done);
    extra_count = 0;  // a cycle longer than one render takes its events in the first
    done += count;
  }
}

void wait_for_finish(LiveRun& run) {
  while (!stop_asked(run)) sleep_ms(WATCH_MS);
  run.renderer->stopping.store(1);
  for (int waited = 0; waited < LIVE_TAIL_MS + FINISH_GRACE_MS; waited += WATCH_MS) {
    if (run.renderer->finished.load() || jack_server_gone()) break;
    sleep_ms(WATCH_MS);
  }
}

void play_through_jack(LiveRun& run) {
  if (run.jack_midi) jack_source_feed_renderer(run.jack_midi, true);
  jack_output_set_renderer(render_jack_cycle, &run);
  wait_for_finish(run);
  jack_output_set_renderer(nullptr, nullptr);
}

// The ALSA device paces the loop with its queue; a file is paced by the clock.
// With the device the loop waits for room first and then takes the events and
// renders: rendered before the wait, a period would sit a whole period longer
// between its events' arrival and the device.
void play_period_by_period(LiveRun& run) {
  int32_t* mix = run.mix;
  OutputMode* mode = run.output->current_output;
  const int32_t period = run.settings->period;
  const bool paced_by_clock = mode->letter != 'd';
  const auto start = std::chrono::steady_clock::now();
  const int32_t rate = mode->sample_rate;
  while (!run.renderer->finished.load()) {
    if (stop_asked(run)) run.renderer->stopping.store(1);
    if (!paced_by_clock) device_wait_for_room(mode);
    render_period(run.renderer, mix, period);
    write_to_output(*run.output, mix, period);
    if (paced_by_clock)
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(run.renderer->frame * NS_PER_SECOND / rate));
  }
  drain_output(*run.output);
}

// Instruments loaded after the renderer stopped go into their tables, to be
// freed with the rest (font samples stay with their font).
void take_late_answers(LiveRenderer* r) {
  LoadRequest answer;
  while (r->answers.pop(&answer))
    if (!answer.font) mark_slot_ready(r, answer.drum, answer.bank, answer.slot, answer.instrument);
}

}  // namespace

int run_live(EngineState& engine, const LiveSettings& settings, int source_count, char** sources) {
  auto held = std::make_unique<LiveRun>();  // its mix buffer is too large for the stack
  LiveRun& run = *held;
  run.engine = &engine;
  run.settings = &settings;
  run.output = &engine_output(engine);
  if (open_sources(run, source_count, sources) != 0) return -1;
  run.renderer = new LiveRenderer{};
  run.renderer->engine = &engine;
  for (int i = 0; i < run.source_count; i++) run.renderer->sources[i] = run.sources[i];
  run.renderer->source_count =
      run.jack_midi && plays_through_jack(run) ? 0 : run.source_count;
  if (run.jack_midi && plays_through_jack(run)) {
    // The JACK MIDI source feeds the callback directly; the others go through their rings.
    int kept = 0;
    for (int i = 0; i < run.source_count; i++)
      if (run.sources[i] != run.jack_midi) run.renderer->sources[kept++] = run.sources[i];
    run.renderer->source_count = kept;
  }
  preload_instruments(run.renderer, settings);
  start_renderer(run.renderer, &engine, run.output->current_output->sample_rate);
  set_render_notices(engine, message_ring_target(&run.renderer->notices));
  message(engine_messages(engine), MSG_INFO, LVL_VERBOSE, "Playing live at %d Hz",
          int(run.output->current_output->sample_rate));

  std::thread loader(run_named_loader, run.renderer, &run.threads_stop);
  std::thread status(run_status, &run);
  if (plays_through_jack(run)) {
    play_through_jack(run);
  } else {
    play_period_by_period(run);
  }
  run.threads_stop.store(1);
  loader.join();
  status.join();
  set_render_notices(engine, nullptr);
  message_ring_drain(&run.renderer->notices, engine_messages(engine));  // what the last periods raised
  const LiveCounters& counts = run.renderer->counters;
  message(engine_messages(engine), MSG_INFO, LVL_VERBOSE,
          "Live: %llu events played, %u dropped by a full queue, %u notes dropped waiting for their instrument",
          static_cast<unsigned long long>(counts.events.load()), unsigned(events_dropped(run)),
          unsigned(counts.dropped_notes.load()));
  close_sources(run);
  take_late_answers(run.renderer);
  delete run.renderer;
  unload_all_instruments(engine_banks(engine));
  return 0;
}
