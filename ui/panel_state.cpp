// State shared by the control panel's player and window threads, the message
// log behind the Messages window, and the unit scaling of the slider.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "base/files.h"
#include "base/settings.h"
#include "output/output.h"
#include "ui/ui_internal.h"
#include "ui/panel.h"

std::atomic<EventSem*> panel_event{nullptr};
std::atomic<int> paused{0};
std::atomic<int> play_kind{PLAY_IDLE};
std::atomic<uint32_t> total_units{0};
std::atomic<int32_t> total_samples{0};
std::atomic<uint32_t> units_per_second{0};
std::atomic<uint32_t> units_per_minute{0};
std::atomic<int> ticks_valid{0};
std::atomic<int> slider_guard{1};
std::atomic<int> slider_max{0};
std::atomic<int> messages_open{0};
std::atomic<int> no_display{0};
std::atomic<int> wanted_amplification{Settings{}.amplification};
std::atomic<int> engine_amplification{Settings{}.amplification};
std::atomic<MessageNode*> message_log{nullptr};
const PanelView* panel_view = nullptr;

namespace {

// The units at the last mark (high half) and the output's position then (low
// half), in one word so that a reader never sees one without the other.
std::atomic<uint64_t> heard_mark{0};

std::mutex log_mutex;                  // between appenders; readers take no lock
MessageNode* log_tail = nullptr;       // guarded by log_mutex

std::mutex playing_mutex;
NowPlaying playing;                    // guarded by playing_mutex

}  // namespace

void mark_heard_units(uint32_t units) {
  heard_mark.store(uint64_t(units) << 32 | panel_output_position());
}

uint32_t heard_units() {
  const uint64_t mark = heard_mark.load();
  return uint32_t(mark >> 32) + (panel_output_position() - uint32_t(mark));
}

uint32_t scale_units(uint32_t a, uint32_t b, uint32_t d) {
  if (d == 0) return 0;
  return uint32_t(uint64_t(a) * uint64_t(b) / d);
}

int message_import_text(const char* text, char* buffer) {
  constexpr size_t room = MESSAGE_IMPORT_SIZE - 3;  // carriage return, space, zero
  size_t length = std::strlen(text);
  if (length <= room) {
    std::memcpy(buffer, text, length);
  } else {
    // The reason comes last ("name: reason"): a long text loses its middle.
    constexpr size_t head = room / 3;
    constexpr size_t tail = room - head - (sizeof MESSAGE_ELISION - 1);
    std::memcpy(buffer, text, head);
    std::memcpy(buffer + head, MESSAGE_ELISION, sizeof MESSAGE_ELISION - 1);
    std::memcpy(buffer + room - tail, text + length - tail, tail);
    length = room;
  }
  buffer[length] = '\r';
  buffer[length + 1] = ' ';
  buffer[length + 2] = '\0';
  return int(length + 2);
}

// Appends a copy of text to message_log (used by the panel's message).
void log_message(const char* text) {
  const size_t length = std::strlen(text);
  void* memory = checked_alloc(sizeof(MessageNode) + length);
  MessageNode* node = new (memory) MessageNode;
  node->next.store(nullptr, std::memory_order_relaxed);
  std::memcpy(node->text, text, length + 1);
  std::lock_guard<std::mutex> lock(log_mutex);
  if (log_tail) {
    log_tail->next.store(node, std::memory_order_release);
  } else {
    message_log.store(node, std::memory_order_release);
  }
  log_tail = node;
}

NowPlaying now_playing() {
  std::lock_guard lock(playing_mutex);
  return playing;
}

void set_now_playing(const char* path) {
  std::lock_guard lock(playing_mutex);
  playing.path = path ? path : "";
  playing.title.clear();
  playing.length_us = 0;
  if (!playing.path.empty()) playing.serial++;
}

void set_now_playing_title(const char* title) {
  std::lock_guard lock(playing_mutex);
  if (playing.title.empty() && !playing.path.empty()) playing.title = title;
}

void set_now_playing_length(int64_t length_us) {
  std::lock_guard lock(playing_mutex);
  playing.length_us = length_us;
}

std::string now_playing_title(const NowPlaying& song) {
  if (!song.title.empty()) return song.title;
  const size_t slash = song.path.rfind('/');
  return slash == std::string::npos ? song.path : song.path.substr(slash + 1);
}

void reset_panel_state() {
  set_now_playing(nullptr);
  play_kind = PLAY_IDLE;
  total_units = 0;
  total_samples = 0;
  units_per_second = 0;
  units_per_minute = 0;
  ticks_valid = 0;
  slider_guard = 1;
  slider_max = 0;
  messages_open = 0;
  no_display = 0;
  paused = 0;
  wanted_amplification = Settings{}.amplification;
  engine_amplification = Settings{}.amplification;
  mark_heard_units(0);
  panel_view = nullptr;
  std::lock_guard<std::mutex> lock(log_mutex);
  MessageNode* node = message_log.exchange(nullptr);
  while (node) {
    MessageNode* next = node->next;
    node->~MessageNode();
    std::free(node);
    node = next;
  }
  log_tail = nullptr;
}
