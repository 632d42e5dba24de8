// Live playing, public face: `quavelin --live [SOURCE]...` waits for MIDI
// events from its sources (the ALSA sequencer, JACK MIDI, raw bytes from a
// path) and plays them through the current output mode at once.
// Threads: run_live is called on the main thread after the output opened; it
// starts and ends the source, loader and status threads itself.
#pragma once

#include <cstdint>

constexpr int LIVE_DEFAULT_RATE = 48000;     // Hz, unless -s chose (JACK plays at its server's)
constexpr int LIVE_DEFAULT_PERIOD = 128;    // frames per render period for the ALSA device and files
// Device buffers in live mode: the writer keeps two to three periods queued
// (6 to 9 ms at 44100 Hz with the period). With two buffers a single period
// was queued and the device ran dry about a hundred times a second; with
// three, about twice a second on a shared machine, with four under once.
constexpr int LIVE_DEFAULT_BUFFERS = 4;
constexpr int LIVE_LOAD_WAIT_MS = 100;      // a note waits this long for its instrument, then is dropped
constexpr int LIVE_TAIL_MS = 3000;          // after a stop, released notes ring this long at most

// What the live options chose, with their start values.
struct LiveSettings {
  int period = LIVE_DEFAULT_PERIOD;  // frames per period (ALSA device and file outputs)
  int preload = 0;                   // 1: every mapped instrument is loaded before the first event
  const char* connect[8] = {};       // --connect CLIENT:PORT for the sequencer client, null-ended
  int connect_count = 0;
};

// Plays events from the sources (none: "alsa") until a stop signal or the end
// of a path source; every note is released and the output drained first.
// Returns 0, or -1 when a source could not be opened (reported). The engine
// is the synthesizer's that plays: the threads started here are given it.
struct EngineState;
int run_live(EngineState& engine, const LiveSettings& settings, int source_count, char** sources);
