// The shared JACK client: opening, the process callback that runs the input
// and output hooks in order, and the xrun and shutdown notices.
#include "platform/jack_client.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <thread>
#include <jack/jack.h>
#include <jack/midiport.h>


namespace {

// Keeps one counted JACK client: the first open registers the callbacks and activates it, and the
// last close deactivates it and clears the hooks. The process callback walks the hook array in
// slot order and publishes its counts and times through atomics, which the figure functions read
// from other threads. The client pointer and user count are plain variables, so opening and
// closing belong on one thread. After changing a hook, jack_wait_cycle lets the cycle that may
// still be using the old one finish.
struct Hook {
  std::atomic<JackHook> run{nullptr};
  std::atomic<void*> context{nullptr};
};

jack_client_t* client = nullptr;
int users = 0;
Hook hooks[JACK_HOOK_SLOTS];
std::atomic<uint32_t> xruns{0};
std::atomic<int> gone{0};
std::atomic<uint64_t> cycles{0};  // process cycles begun
std::atomic<uint32_t> longest_cycle_us{0};
std::atomic<uint64_t> busy_us{0};  // time inside our callback, summed over the cycles

int process(jack_nframes_t frames, void*) {
  const jack_time_t begin = jack_get_time();  // the server's clock: no system call
  // Counted before the hooks are read, because jack_wait_cycle takes a rise in this number as a
  // new cycle.
  cycles.fetch_add(1, std::memory_order_acq_rel);
  for (Hook& hook : hooks) {
    JackHook run = hook.run.load(std::memory_order_acquire);
    if (run) run(uint32_t(frames), hook.context.load(std::memory_order_acquire));
  }
  const auto took = uint32_t(jack_get_time() - begin);
  busy_us.fetch_add(took, std::memory_order_relaxed);
  // A separate load and store is enough, as the process thread is the sole writer while the client
  // is active.
  if (took > longest_cycle_us.load(std::memory_order_relaxed))
    longest_cycle_us.store(took, std::memory_order_relaxed);
  return 0;
}

int count_xrun(void*) {
  xruns.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void server_shut_down(void*) { gone.store(1); }

}  // namespace

int jack_client_open_shared() {
  if (client) {
    users++;
    return 0;
  }
  jack_status_t status;
  client = jack_client_open(JACK_CLIENT_NAME, JackNoStartServer, &status);
  if (!client) {
    return -1;
  }
  // Reset before jack_activate, since the callbacks may run from that call on.
  xruns.store(0);
  longest_cycle_us.store(0);
  busy_us.store(0);
  gone.store(0);
  jack_set_process_callback(client, process, nullptr);
  jack_set_xrun_callback(client, count_xrun, nullptr);
  jack_on_shutdown(client, server_shut_down, nullptr);
  if (jack_activate(client) != 0) {
    jack_client_close(client);
    // With client null and users still 0, the next open starts afresh.
    client = nullptr;
    return -1;
  }
  users = 1;
  return 0;
}

void jack_client_close_shared() {
  if (!client || --users > 0) return;
  jack_deactivate(client);
  jack_client_close(client);
  client = nullptr;
  // Done after deactivation, when no cycle can be reading the hooks.
  for (Hook& hook : hooks) hook.run.store(nullptr);
}

jack_client_t* jack_shared_client() { return client; }

jack_port_t* jack_register(const char* name, bool midi, bool input) {
  if (!client) return nullptr;
  jack_port_t* port = jack_port_register(client, name, midi ? JACK_DEFAULT_MIDI_TYPE : JACK_DEFAULT_AUDIO_TYPE,
                                         input ? JackPortIsInput : JackPortIsOutput, 0);
  return port;
}

void jack_set_hook(JackHookSlot slot, JackHook hook, void* context) {
  // The context goes first, so a cycle that sees the new function also sees its context.
  hooks[slot].context.store(context, std::memory_order_release);
  hooks[slot].run.store(hook, std::memory_order_release);
}

uint32_t jack_xrun_count() { return xruns.load(std::memory_order_relaxed); }
int jack_server_gone() { return gone.load(); }

void jack_wait_cycle() {
  constexpr int WAIT_LIMIT_MS = 500;
  // Two steps: the cycle running at the call may have read the old hook.
  const uint64_t start = cycles.load(std::memory_order_acquire);
  for (int waited = 0; waited < WAIT_LIMIT_MS && client && !gone.load(); waited++) {
    // If start is 10, cycle 10 may still be in the old hook; a count of 12 means cycle 11 has
    // ended too.
    if (cycles.load(std::memory_order_acquire) >= start + 2) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

uint32_t jack_longest_cycle_us() { return longest_cycle_us.load(std::memory_order_relaxed); }

uint32_t jack_period_us() {
  if (!client) return 0;
  // 1024 frames at 48000 Hz give 21333. The product is 64-bit because 8192 frames times 1000000 no
  // longer fits in 32 bits.
  return uint32_t(uint64_t(jack_get_buffer_size(client)) * 1000000 / jack_get_sample_rate(client));
}

JackCycleFigures jack_cycle_figures() {
  JackCycleFigures figures{cycles.load(), busy_us.load(), 0, 0};
  if (!client) return figures;
  figures.dsp_load = jack_cpu_load(client);
  clockid_t clock;
  timespec used;
  // If either call fails, thread_cpu_us keeps its initial 0.
  if (pthread_getcpuclockid(jack_client_thread_id(client), &clock) == 0 && clock_gettime(clock, &used) == 0)
    figures.thread_cpu_us = uint64_t(used.tv_sec) * 1000000 + uint64_t(used.tv_nsec) / 1000;
  return figures;
}
