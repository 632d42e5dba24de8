// Counts the calls one thread makes into the allocator (malloc and its kin,
// operator new and delete), pthread_mutex_lock and write/writev, while
// counting is on for that thread. The program that links call_counter.cpp
// replaces those functions with counting wrappers; other threads, and the
// thread itself with counting off, go straight through.
#pragma once

struct CallCounts {
  long allocations = 0;  // malloc, calloc, realloc, memalign forms, operator new
  long frees = 0;        // free, operator delete
  long mutex_locks = 0;  // pthread_mutex_lock and trylock
  long writes = 0;       // write and writev
  long messages = 0;     // what a test's message sink was handed (count_message)
};

// Counting on or off for the calling thread; the counts add up across spells.
void start_counting_calls();
void stop_counting_calls();
// The calling thread's counts, and their reset.
CallCounts counted_calls();
void reset_counted_calls();
// For a test's message sink: counts one message when the calling thread counts.
void count_message();

// Counting off for the life of the scope, then as it was: for a test
// double's own bookkeeping on the counted thread.
class CountingPaused {
 public:
  CountingPaused();
  ~CountingPaused();
  CountingPaused(const CountingPaused&) = delete;
  CountingPaused& operator=(const CountingPaused&) = delete;

 private:
  bool was_counting_;
};
