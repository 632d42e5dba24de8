// The program's one JACK client, "quavelin": the JACK audio output and the
// JACK MIDI input share it, so that both sets of ports sit on one client and
// one process callback reads the MIDI before it renders the audio.
// Threads: open, close and the hook settings on the main thread; the hooks
// run on JACK's process thread and must keep to the render-path rules.
#pragma once

#include <atomic>
#include <cstdint>

struct _jack_client;
struct _jack_port;

constexpr const char* JACK_CLIENT_NAME = "quavelin";

// A process hook: frames of this cycle, and the context it was set with.
using JackHook = void (*)(uint32_t frames, void* context);
enum JackHookSlot { JACK_HOOK_INPUT = 0, JACK_HOOK_OUTPUT = 1, JACK_HOOK_SLOTS = 2 };

// Opens the client (counted: each user opens and closes once) and activates
// it. The server named by JACK_DEFAULT_SERVER, or the default one; no server
// is started. 0, or -1 when there is no server or the client could not start
// (the caller reports it).
int jack_client_open_shared();
void jack_client_close_shared();
_jack_client* jack_shared_client();  // null while closed
// Registers a port on the shared client: a 32-bit float audio port or a MIDI
// port, input or output. Null when it could not be made.
_jack_port* jack_register(const char* name, bool midi, bool input);
// Runs the hook every cycle, input before output; null removes it.
void jack_set_hook(JackHookSlot slot, JackHook hook, void* context);
// Cycles the server reported late (its xrun callback) since the client opened.
uint32_t jack_xrun_count();
// The longest our process callback took since the client opened, and the
// length of a period, in microseconds: a callback well inside its period did
// not cause the server's xruns.
uint32_t jack_longest_cycle_us();
uint32_t jack_period_us();
// What the process thread costs, for a status line (any thread; the callback
// itself measures nothing but the server's clock): totals since the client
// opened, of which a caller shows the differences.
struct JackCycleFigures {
  uint64_t cycles;         // process cycles begun
  uint64_t busy_us;        // wall time inside our callback, summed
  uint64_t thread_cpu_us;  // CPU time of JACK's process thread for this client (its thread CPU
                           // clock: our callback and the client library's own work), 0 when unknown
  float dsp_load;          // the server's DSP load estimate now (jack_cpu_load), percent
};
JackCycleFigures jack_cycle_figures();
// Returns once the process callback has begun a cycle after the call (or
// the server went, or half a second passed): a hook removed before it no
// longer runs.
void jack_wait_cycle();
// 1 after the server shut the client down.
int jack_server_gone();
