// Temporary stand-ins for the player side and the device layer, removed when
// those branches are merged.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/player_queue.h"
#include "ui/panel_sync.h"

std::atomic<int> paused{0};
std::atomic<uint32_t> played_bytes{0};
std::atomic<int> play_kind{0};
std::atomic<uint32_t> total_units{0};
std::atomic<int32_t> total_samples{0};
std::atomic<uint32_t> units_per_second{0};
std::atomic<uint32_t> units_per_minute{0};
std::atomic<int> ticks_valid{0};
std::atomic<int> slider_guard{1};
std::atomic<int> slider_max{0};
std::atomic<int> messages_open{0};
MessageNode* message_log = nullptr;
const PanelView* panel_view = nullptr;

uint32_t scale_units(uint32_t a, uint32_t b, uint32_t d) {
  if (d == 0) return 0;
  return static_cast<uint32_t>(uint64_t{a} * b / d);
}
void reset_panel_state() {
  paused = 0; played_bytes = 0; play_kind = 0; total_units = 0; total_samples = 0;
  units_per_second = 0; units_per_minute = 0; ticks_valid = 0; slider_guard = 1;
  messages_open = 0;
}

namespace {
std::mutex gate_mutex;
std::condition_variable gate_cv;
bool gate_posted = false;
std::mutex queue_mutex;
std::condition_variable queue_cv;
std::deque<QueueMessage> queue;
bool queue_closed = false;
}  // namespace

void panel_gate_post() {
  std::lock_guard lock(gate_mutex);
  gate_posted = true;
  gate_cv.notify_all();
}
void panel_gate_reset() {
  std::lock_guard lock(gate_mutex);
  gate_posted = false;
}
bool panel_gate_wait(int ms) {
  std::unique_lock lock(gate_mutex);
  return gate_cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return gate_posted; });
}
void pause_audio_device(bool) {}
uint32_t media_position() { return played_bytes.load(); }

int queue_post(int32_t id, intptr_t first, intptr_t second) {
  std::lock_guard lock(queue_mutex);
  if (queue_closed) return -1;
  queue.push_back({id, first, second});
  queue_cv.notify_all();
  return 0;
}
int queue_read(QueueMessage* out) {
  std::unique_lock lock(queue_mutex);
  queue_cv.wait(lock, [] { return !queue.empty() || queue_closed; });
  if (queue.empty()) return -1;
  *out = queue.front();
  queue.pop_front();
  return 0;
}
int queue_peek(QueueMessage* out) {
  std::lock_guard lock(queue_mutex);
  if (queue.empty()) return 0;
  *out = queue.front();
  return 1;
}
void queue_wait() {
  std::unique_lock lock(queue_mutex);
  queue_cv.wait(lock, [] { return !queue.empty() || queue_closed; });
}
void queue_remove() {
  std::lock_guard lock(queue_mutex);
  if (!queue.empty()) queue.pop_front();
}
void queue_close() {
  std::lock_guard lock(queue_mutex);
  queue_closed = true;
  queue_cv.notify_all();
}
void reset_player_queue() {
  std::lock_guard lock(queue_mutex);
  queue.clear();
  queue_closed = false;
}
