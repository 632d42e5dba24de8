// The player thread's message queue: a mutex and condition variable around a
// first-in first-out list of messages.
#include "platform/player_queue.h"

#include <condition_variable>
#include <deque>
#include <chrono>
#include <mutex>

namespace {

std::mutex queue_mutex;
std::condition_variable queue_changed;
std::deque<QueueMessage> messages;  // guarded by queue_mutex
bool closed = false;                // guarded by queue_mutex

}  // namespace

int queue_post(int32_t id, intptr_t first, intptr_t second) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (closed) return -1;
    messages.push_back(QueueMessage{id, first, second});
  }
  queue_changed.notify_all();
  return 0;
}

int queue_read(QueueMessage* out) {
  std::unique_lock<std::mutex> lock(queue_mutex);
  queue_changed.wait(lock, [] { return !messages.empty() || closed; });
  if (messages.empty()) return -1;
  *out = messages.front();
  messages.pop_front();
  return 0;
}

int queue_peek(QueueMessage* out) {
  std::lock_guard<std::mutex> lock(queue_mutex);
  if (messages.empty()) return 0;
  *out = messages.front();
  return 1;
}

void queue_wait() {
  std::unique_lock<std::mutex> lock(queue_mutex);
  queue_changed.wait(lock, [] { return !messages.empty() || closed; });
}

int queue_wait_for(int milliseconds) {
  std::unique_lock<std::mutex> lock(queue_mutex);
  return queue_changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                [] { return !messages.empty() || closed; })
             ? 1
             : 0;
}

void queue_remove() {
  std::lock_guard<std::mutex> lock(queue_mutex);
  if (!messages.empty()) messages.pop_front();
}

void queue_close() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    closed = true;
  }
  queue_changed.notify_all();
}

void reset_player_queue() {
  std::lock_guard<std::mutex> lock(queue_mutex);
  messages.clear();
  closed = false;
}
