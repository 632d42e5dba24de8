// Stopping on SIGINT, SIGTERM and SIGHUP (the terminal closed): the handler
// only notes the signal; the event
// loop and the console interface look at the note and stop at a block
// boundary, so that the output is closed properly (a WAVE file gets its sizes).
#include <atomic>
#include <csignal>
#include <iterator>

#include "base/stop_signals.h"

namespace {

std::atomic<int> received_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int STOP_SIGNAL_COUNT = int(std::size(stop_signals));
struct sigaction saved_actions[STOP_SIGNAL_COUNT];
bool installed = false;

// The first signal is noted. A second one (of either kind) takes its default
// action, which ends the program at once: it stays blocked while this handler
// runs and is delivered as the handler returns.
void note_signal(int number) {
  int none = 0;
  if (received_signal.compare_exchange_strong(none, number)) return;
  std::signal(number, SIG_DFL);
  std::raise(number);
}

}  // namespace

void catch_stop_signals() {
  if (installed) return;
  struct sigaction action = {};
  action.sa_handler = note_signal;
  action.sa_flags = SA_RESTART;  // reads and writes carry on
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < STOP_SIGNAL_COUNT; i++) {
    sigaction(stop_signals[i], &action, &saved_actions[i]);
    // A hang-up ignored when the program started (nohup) stays ignored.
    if (stop_signals[i] == SIGHUP && saved_actions[i].sa_handler == SIG_IGN)
      sigaction(SIGHUP, &saved_actions[i], nullptr);
  }
  installed = true;
}

void release_stop_signals() {
  if (!installed) return;
  for (int i = 0; i < STOP_SIGNAL_COUNT; i++) sigaction(stop_signals[i], &saved_actions[i], nullptr);
  installed = false;
}

int stop_signal() { return received_signal.load(); }

void reset_stop_signal() { received_signal.store(0); }
