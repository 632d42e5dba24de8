// The player thread's message queue: a mutex and condition variable around a
// first-in first-out list of messages.
#include "platform/player_queue.h"

#include <condition_variable>
#include <deque>
#include <chrono>
#include <mutex>

namespace {

// Never destroyed: the process may end (exit on another thread) while a
// thread waits on it, and destroying a condition variable with a waiter
// blocks for ever.
struct Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<QueueMessage> messages;  // guarded by mutex
  bool closed = false;                // guarded by mutex
};

Queue& queue() {
  static Queue* const lasting = new Queue;
  return *lasting;
}

}  // namespace

int queue_post(int32_t id, intptr_t first, intptr_t second) {
  {
    std::lock_guard<std::mutex> lock(queue().mutex);
    if (queue().closed) return -1;
    queue().messages.push_back(QueueMessage{id, first, second});
  }
  queue().changed.notify_all();
  return 0;
}

int queue_read(QueueMessage* out) {
  std::unique_lock<std::mutex> lock(queue().mutex);
  queue().changed.wait(lock, [] { return !queue().messages.empty() || queue().closed; });
  if (queue().messages.empty()) return -1;
  *out = queue().messages.front();
  queue().messages.pop_front();
  return 0;
}

int queue_peek(QueueMessage* out) {
  std::lock_guard<std::mutex> lock(queue().mutex);
  if (queue().messages.empty()) return 0;
  *out = queue().messages.front();
  return 1;
}

void queue_wait() {
  std::unique_lock<std::mutex> lock(queue().mutex);
  queue().changed.wait(lock, [] { return !queue().messages.empty() || queue().closed; });
}

int queue_wait_for(int milliseconds) {
  std::unique_lock<std::mutex> lock(queue().mutex);
  return queue().changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [] { return !queue().messages.empty() || queue().closed; })
             ? 1
             : 0;
}

void queue_remove() {
  std::lock_guard<std::mutex> lock(queue().mutex);
  if (!queue().messages.empty()) queue().messages.pop_front();
}

void queue_close() {
  {
    std::lock_guard<std::mutex> lock(queue().mutex);
    queue().closed = true;
  }
  queue().changed.notify_all();
}

void reset_player_queue() {
  std::lock_guard<std::mutex> lock(queue().mutex);
  queue().messages.clear();
  queue().closed = false;
}
