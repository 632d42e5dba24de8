// Preloaded into a JACK client (LD_PRELOAD): the client's process callback
// runs with the call counter on (support/call_counter: allocations, frees,
// mutex locks, writes), and when the client exits the totals over every
// cycle go to the file QUAVELIN_CALL_COUNTS names, as
// "cycles N allocations N frees N locks N writes N".
#include <dlfcn.h>
#include <jack/jack.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "support/call_counter.h"

namespace {

JackProcessCallback client_process = nullptr;
std::atomic<long> cycles{0}, allocations{0}, frees{0}, locks{0}, writes{0};

int counted_process(jack_nframes_t frames, void* argument) {
  reset_counted_calls();
  start_counting_calls();
  const int result = client_process(frames, argument);
  stop_counting_calls();
  const CallCounts counts = counted_calls();
  allocations += counts.allocations;
  frees += counts.frees;
  locks += counts.mutex_locks;
  writes += counts.writes;
  cycles++;
  return result;
}

// Only the process that set a process callback reports (not a wrapper
// program that started it with the same environment).
[[gnu::destructor]] void report_counts() {
  const char* path = std::getenv("QUAVELIN_CALL_COUNTS");
  if (!path || !client_process) return;
  if (FILE* file = std::fopen(path, "w")) {
    std::fprintf(file, "cycles %ld allocations %ld frees %ld locks %ld writes %ld\n", cycles.load(),
                 allocations.load(), frees.load(), locks.load(), writes.load());
    std::fclose(file);
  }
}

}  // namespace

extern "C" int jack_set_process_callback(jack_client_t* client, JackProcessCallback process, void* argument) {
  using Next = int (*)(jack_client_t*, JackProcessCallback, void*);
  const auto next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "jack_set_process_callback"));
  if (!next) return -1;
  client_process = process;
  return next(client, counted_process, argument);
}
