// Event semaphores on futexes, thread start and identity, the per-thread
// priority ledger, and ending the process.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/clock.h"
#include "platform/platform.h"

// ---------------------------------------------------------------- semaphores

struct EventSem {
  std::atomic<uint32_t> posted;   // the futex word: 1 posted, 0 not
  std::atomic<uint32_t> waiters;  // threads inside event_wait
  std::atomic<uint32_t> posters;  // threads inside event_post
};

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

uint32_t* futex_word(EventSem* event) { return reinterpret_cast<uint32_t*>(&event->posted); }

// Sleeps while the word is 0, until woken or until the absolute monotonic
// deadline (null: none). Spurious returns are fine: the caller loops.
void futex_sleep(EventSem* event, const timespec* deadline) {
  syscall(SYS_futex, futex_word(event), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0u, deadline,
          nullptr, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

EventSem* event_create(int posted) {
  auto* event = new (std::nothrow) EventSem;
  if (!event) return nullptr;
  event->posted.store(posted ? 1 : 0);
  event->waiters.store(0);
  event->posters.store(0);
  return event;
}

// A waiter released by a post may close the event while the poster is still
// inside event_post: the memory goes only once the poster is out.
void event_close(EventSem* event) {
  while (event->posters.load() != 0) sched_yield();
  delete event;
}

void event_post(EventSem* event) {
  event->posters.fetch_add(1);
  event->posted.store(1);
  // Seen together with the waiter's increment before its check (both
  // sequentially consistent): either it sees the post or we see it waiting.
  if (event->waiters.load() != 0)
    syscall(SYS_futex, futex_word(event), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr,
            nullptr, 0);
  event->posters.fetch_sub(1);
}

void event_reset(EventSem* event) { event->posted.store(0); }

int event_wait(EventSem* event, int timeout_ms) {
  if (event->posted.load() != 0) return 0;
  const bool limited = timeout_ms != EVENT_WAIT_FOREVER;
  const timespec deadline = limited ? deadline_after(timeout_ms < 0 ? 0 : timeout_ms) : timespec{};
  event->waiters.fetch_add(1);
  int result = 0;
  while (event->posted.load() == 0) {
    if (limited && deadline_passed(deadline)) {
      result = EVENT_TIMED_OUT;
      break;
    }
    futex_sleep(event, limited ? &deadline : nullptr);
  }
  event->waiters.fetch_sub(1);
  return result;
}

// ------------------------------------------------------------------- threads

ThreadId current_thread_id() { return ThreadId(gettid()); }

namespace {

struct ThreadStart {
  void (*body)(void*);
  void* argument;
};

void* run_thread(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.body(start.argument);
  return nullptr;
}

}  // namespace

int thread_start(void (*body)(void*), void* argument, size_t stack_bytes) {
  auto* start = new (std::nothrow) ThreadStart{body, argument};
  if (!start) return -1;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stack_bytes != 0) {
    // The system will not run a thread on less than its minimum.
    if (stack_bytes < size_t(PTHREAD_STACK_MIN)) stack_bytes = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attributes, stack_bytes);
  }
  pthread_t thread;
  int failure = pthread_create(&thread, &attributes, run_thread, start);
  pthread_attr_destroy(&attributes);
  if (failure != 0) {
    delete start;
    return -1;
  }
  return 0;
}

// ------------------------------------------------------------ priority ledger
//
// One slot per thread whose priority was ever changed. A slot is claimed by
// the first change, which also notes the thread's nice value then (its base);
// from then on the nice value is the base less level / 3. No locks: the
// player thread lowers while the feeder thread raises.

namespace {

constexpr int LEDGER_SLOTS = 8;
constexpr int NICE_HIGHEST = -20;
constexpr int NICE_LOWEST = 19;

struct LedgerSlot {
  std::atomic<ThreadId> thread{0};
  std::atomic<int> ready{0};  // 1 once base is noted
  std::atomic<int> base{0};   // nice value before the first change
  std::atomic<int> level{0};  // sum of the changes
};

LedgerSlot ledger[LEDGER_SLOTS];

LedgerSlot* find_slot(ThreadId thread) {
  for (auto& slot : ledger)
    if (slot.thread.load() == thread) {
      while (slot.ready.load() == 0) sched_yield();  // its claimant is noting the base
      return &slot;
    }
  return nullptr;
}

LedgerSlot* claim_slot(ThreadId thread) {
  for (auto& slot : ledger) {
    ThreadId empty = 0;
    if (!slot.thread.compare_exchange_strong(empty, thread)) continue;
    errno = 0;
    int nice_now = getpriority(PRIO_PROCESS, id_t(thread));
    slot.base.store(errno == 0 ? nice_now : 0);
    slot.ready.store(1);
    return &slot;
  }
  return nullptr;
}

int nice_for(int base, int level) {
  int nice_value = base - level / PRIORITY_STEPS_PER_NICE;
  return nice_value < NICE_HIGHEST ? NICE_HIGHEST : nice_value > NICE_LOWEST ? NICE_LOWEST : nice_value;
}

}  // namespace

void change_thread_priority(ThreadId thread, int delta) {
  if (thread == 0) return;
  LedgerSlot* slot = find_slot(thread);
  if (!slot) slot = claim_slot(thread);
  if (!slot) slot = find_slot(thread);  // claimed by another thread meanwhile
  if (!slot) return;                    // ledger full: leave the thread alone
  slot->level.fetch_add(delta);
  // Two changes from two threads may reach the system in either order: set
  // the nice value until it matches the level that was current when set.
  int level;
  do {
    level = slot->level.load();
    // Refused for lack of privilege: ignored, the ledger still moves.
    setpriority(PRIO_PROCESS, id_t(thread), nice_for(slot->base.load(), level));
  } while (slot->level.load() != level);
}

int thread_priority_level(ThreadId thread) {
  for (auto& slot : ledger)
    if (slot.thread.load() == thread) return slot.level.load();
  return 0;
}

void reset_priority_ledger() {
  for (auto& slot : ledger) {
    slot.thread.store(0);
    slot.ready.store(0);
    slot.base.store(0);
    slot.level.store(0);
  }
}

[[noreturn]] void exit_process(int status) {
  std::fflush(nullptr);
  _exit(status);
}
