// The control panel interface, player side: start-up and exit handshakes with
// the window thread, the play sequence driven by the player queue, the media
// path, the mapping of queued requests to player commands, and the message log.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include "base/settings.h"
#include "base/stop_signals.h"
#include "engine/engine.h"
#include "output/output.h"
#include "platform/media_player.h"
#include "platform/platform.h"
#include "platform/player_queue.h"
#include "ui/panel.h"
#include "ui/ui.h"
#include "ui/ui_internal.h"

int (*play_midi_entry)(EngineState& engine, const char* name) = play_one_file;

namespace {
// The engine the panel shows and plays through, from start to stop; the
// window thread reads it too.
std::atomic<EngineState*> panel_engine{nullptr};
const OutputMode& playing_mode() { return *engine_output(*panel_engine.load()).current_output; }
}  // namespace

void show_engine_in_panel(EngineState* engine) { panel_engine.store(engine); }

void pause_panel_output() {
  if (EngineState* engine = panel_engine.load()) pause_output(engine_output(*engine));
}
void resume_panel_output() {
  if (EngineState* engine = panel_engine.load()) resume_output(engine_output(*engine));
}
uint32_t panel_output_position() {
  EngineState* engine = panel_engine.load();
  return engine ? output_position(engine_output(*engine)) : 0;
}
void (*panel_window_body)() = nullptr;

namespace {
void (*qt_window_body)() = nullptr;  // what the control panel's module registered
}  // namespace

void register_panel_window(void (*body)()) {
  qt_window_body = body;
  if (!panel_window_body) panel_window_body = body;
}

bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

static_assert(MEDIA_NOTIFY == MEDIA_NOTIFY_MESSAGE, "the media player posts the panel's notice");

namespace {

constexpr uint32_t MEDIA_UNITS_PER_MINUTE = 60 * MEDIA_UNITS_PER_SECOND;
constexpr int STOP_CHECK_MS = 100;  // how often a waiting player looks for a stop signal
constexpr int64_t MICROSECONDS = 1000000;

void close_open_panel();

// Waits until a request is queued: 0, or -1 once a stop signal (SIGINT,
// SIGTERM) has come, which the handler can only leave in a flag.
int wait_for_request() {
  while (queue_wait_for(STOP_CHECK_MS) == 0)
    if (stop_signal() != 0) return -1;
  return stop_signal() != 0 ? -1 : 0;
}

// ---- Display ----

// "%ld:%02ld" of a length counted in units, units_per_second of them a second.
void show_length(uint32_t units, uint32_t per_second) {
  char text[32];
  const unsigned long seconds = per_second ? units / per_second : 0;
  std::snprintf(text, sizeof text, "%lu:%02lu", seconds / 60, seconds % 60);
  panel_view->set_total_text(text);
}

void move_slider_arm(int pixel) {
  slider_guard = 0;
  panel_view->set_slider_arm(pixel);
  slider_guard = 1;
}

void tell_now_playing() {
  if (panel_view->now_playing_changed) panel_view->now_playing_changed();
}

void reset_item_display() {
  set_now_playing(nullptr);
  tell_now_playing();
  panel_view->reset_last_shown();
  mark_heard_units(0);
  panel_view->set_file_name("");
  panel_view->set_elapsed_text("0:00");
  panel_view->set_total_text("0:00");
  move_slider_arm(0);
  ticks_valid = 0;
  panel_view->redraw_slider();
}

// ---- The play sequence ----

// The entry to play after the one at index returned result; -1 ends the sequence.
int next_entry(int index, int result) {
  const int count = panel_view->entry_count();
  switch (result) {
    case CMD_NEXT: return index + 1;
    case CMD_PREVIOUS_FILE: return index > 0 ? index - 1 : count - 1;
    case CMD_TUNE_END: {
      const int repeat = panel_view->repeat_mode ? panel_view->repeat_mode() : REPEAT_OFF;
      if (repeat == REPEAT_ONE) return index;
      const bool auto_play = panel_view->auto_play_checked() != 0;
      if (!auto_play && repeat != REPEAT_ALL) return -1;
      if (!auto_play || !panel_view->random_checked()) return index + 1;
      return count > 0 ? std::rand() % count : -1;  // an emptied list ends the sequence
    }
    default: return -1;
  }
}

// Replaces *name with entry index's name; past the last entry, the first
// one's. Returns the index read, or -1 when the list is empty.
int read_entry(int index, char** name) {
  std::free(*name);
  *name = index >= 0 ? panel_view->entry_name(index) : nullptr;
  if (!*name) {
    index = 0;
    *name = panel_view->entry_name(0);
  }
  return *name ? index : -1;
}

int play_entry(const char* name) {
  if (!is_midi_entry(name)) return play_media_file(name);
  EngineState* engine = panel_engine.load();
  if (!engine) return -1;  // only between start and stop is there an engine to play on
  play_kind = PLAY_MIDI;
  const int result = play_midi_entry(*engine, name);
  discard_output(engine_output(*engine));  // the device stops at once, whatever the song left queued
  play_kind = PLAY_IDLE;
  return result;
}

// ---- The media path ----

void show_media_length(const char* name) {
  panel_view->set_file_name(name);
  const uint32_t length = media_length();
  set_now_playing(name);
  set_now_playing_length(int64_t(length) * MICROSECONDS / MEDIA_UNITS_PER_SECOND);
  tell_now_playing();
  total_units = length;
  units_per_second = MEDIA_UNITS_PER_SECOND;
  units_per_minute = MEDIA_UNITS_PER_MINUTE;
  show_length(length, MEDIA_UNITS_PER_SECOND);
  ticks_valid = 1;
  panel_view->redraw_slider();
}

void play_unless_paused() {
  if (!paused) media_play(MEDIA_NOTIFY_TAG);
}

// F Fwd and Back: one second from where the file is now, within the file.
uint32_t seek_target(intptr_t forward) {
  const uint32_t now = media_position();
  if (forward) return now + MEDIA_UNITS_PER_SECOND < now ? media_length()
                                                          : now + MEDIA_UNITS_PER_SECOND;
  return now > MEDIA_UNITS_PER_SECOND ? now - MEDIA_UNITS_PER_SECOND : 0;
}

// One queued message while a media file plays: the result that ends the
// play, or CMD_NONE to go on. PQ_QUIT and PQ_PLAY stay queued.
int media_request(const QueueMessage& m, const char* name) {
  if (m.id == PQ_QUIT) return CMD_QUIT;
  if (m.id == PQ_PLAY) return CMD_LOAD_FILE;
  queue_remove();
  switch (m.id) {
    case MEDIA_NOTIFY:
      if (m.first == (intptr_t(MEDIA_NOTIFY_TAG) << 16 | MEDIA_NOTIFY_SUCCESSFUL))
        return CMD_TUNE_END;
      if (m.first == (intptr_t(MEDIA_NOTIFY_TAG) << 16 | MEDIA_NOTIFY_ERROR)) {
        message(nullptr, MSG_ERROR, LVL_NORMAL, "%s: %s", name, media_error_text());
        return -1;
      }
      return CMD_NONE;
    case PQ_PAUSE: media_pause(); return CMD_NONE;
    case PQ_RESUME: media_play(MEDIA_NOTIFY_TAG); return CMD_NONE;
    case PQ_STOP: return CMD_QUIT;
    case PQ_RESTART:
      media_seek_to_start();
      play_unless_paused();
      return CMD_NONE;
    case PQ_JUMP:
      media_seek(scale_units(uint32_t(m.first), total_units, uint32_t(int(slider_max))));
      play_unless_paused();
      return CMD_NONE;
    case PQ_SEEK:
      media_seek(seek_target(m.first));
      play_unless_paused();
      return CMD_NONE;
    case PQ_POSITION:
      media_seek(uint32_t(std::min<int64_t>(int64_t(m.first) * MEDIA_UNITS_PER_SECOND / MICROSECONDS,
                                            media_length())));
      play_unless_paused();
      return CMD_NONE;
    case PQ_SKIP: return CMD_NEXT;
    case PQ_PREVIOUS: return CMD_PREVIOUS_FILE;
    default: return CMD_NONE;
  }
}

// ---- Interface operations ----

bool window_quit_seen = false;  // PQ_QUIT (or the end of the queue) has been read
bool playlist_started = false;  // run_playlist was reached: the output opened

// Errors reported between start and run_playlist: why the output did not open.
std::mutex start_errors_mutex;
std::string start_errors;  // guarded by start_errors_mutex
ThreadId player_thread = 0;     // the thread that started the panel

// The first error logged while an entry plays: why it could not be played.
std::mutex entry_error_mutex;
std::string entry_error;  // guarded by entry_error_mutex

void forget_entry_error() {
  std::lock_guard lock(entry_error_mutex);
  entry_error.clear();
}

void note_entry_error(const char* text) {
  std::lock_guard lock(entry_error_mutex);
  if (entry_error.empty()) entry_error = text;
}

std::string taken_entry_error() {
  std::lock_guard lock(entry_error_mutex);
  return entry_error;
}

void tell_playing_entry(int index) {
  if (panel_view->playing_entry) panel_view->playing_entry(index);
}

void tell_entry_failed(int index) {
  if (panel_view->entry_failed) panel_view->entry_failed(index, taken_entry_error().c_str());
}

void run_window_body(void*) { panel_window_body(); }

// The control panel and the toolkit live in a module of their own, loaded only
// when the panel opens: renders and the console never map the toolkit. The
// module sits beside the program in the build tree, in the library folder
// once installed (looked for beside the program's folder first, so that a
// moved installation finds its own); loading it registers its window thread's
// body.
int load_panel_module() {
  std::vector<std::string> candidates;
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::string program(self, size_t(length));
    const std::string folder = program.substr(0, program.rfind('/') + 1);
    candidates.push_back(folder + PANEL_MODULE_NAME);
    candidates.push_back(folder + "../" +
                         QUAVELIN_PANEL_MODULE_FROM_PREFIX);  // an installed tree, wherever it was put
  }
  candidates.push_back(QUAVELIN_PANEL_MODULE);
  std::string failure;
  for (const std::string& path : candidates) {
    if (access(path.c_str(), F_OK) != 0) continue;
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return 0;
    failure = dlerror();
  }
  message(nullptr, MSG_ERROR, LVL_NORMAL, "Can't load the control panel: %s",
          failure.empty() ? QUAVELIN_PANEL_MODULE ": No such file or directory" : failure.c_str());
  return -1;
}

int panel_start(EngineState& engine, int, int) {
  panel_engine.store(&engine);
  engine_amplification = engine_settings(engine).amplification;
  wanted_amplification = engine_amplification.load();
  EventSem* event = panel_event.load();
  if (!event) {
    event = event_create(0);
    if (!event) return 1;
    panel_event = event;
  }
  event_reset(event);
  panel_view = nullptr;
  no_display = 0;
  window_quit_seen = false;
  playlist_started = false;
  {
    std::lock_guard lock(start_errors_mutex);
    start_errors.clear();
  }
  player_thread = current_thread_id();
  if (!panel_window_body) {
    // Without a display the toolkit is never loaded: the terminal takes over.
    if (!display_named()) return INTERFACE_NO_DISPLAY;
    if (load_panel_module() != 0 || !panel_window_body) return 1;
  }
  if (thread_start(run_window_body, nullptr, WINDOW_STACK_BYTES) != 0) return 1;  // no wait then
  panel_interface.opened = 1;
  event_wait(event, EVENT_WAIT_FOREVER);
  if (panel_view) return 0;
  panel_interface.opened = 0;  // the window thread could not make the panel
  return no_display ? INTERFACE_NO_DISPLAY : 1;
}

// Names on the command line replace the list kept from the last run.
void panel_run_playlist(EngineState&, int count, char** names) {
  playlist_started = true;
  if (count > 0) {
    panel_view->append_entries(count, names);
  } else if (panel_view->restore_kept_list) {
    panel_view->restore_kept_list();
  }
  std::srand(unsigned(std::time(nullptr)));
  QueueMessage m;
  while (wait_for_request() == 0 && queue_read(&m) == 0) {
    if (m.id == PQ_QUIT) break;
    if (m.id == PQ_PLAY) play_from_list(reinterpret_cast<char*>(m.first), int(m.second));
  }
  if (stop_signal() != 0) close_open_panel();  // a stop signal closes the panel as its user would
  window_quit_seen = true;
}

// The program ends while the panel is still up: close it and wait for the
// window thread's PQ_QUIT, so that the event posted next ends its exit wait
// rather than coming before it.
void close_open_panel() {
  if (window_quit_seen || !panel_view || !panel_view->close_panel) return;
  if (current_thread_id() != player_thread) {  // a fatal error on another thread
    if (panel_view->finish_before_exit) panel_view->finish_before_exit();
    return;
  }
  panel_view->close_panel();
  QueueMessage m;
  while (queue_read(&m) == 0 && m.id != PQ_QUIT)
    if (m.id == PQ_PLAY) std::free(reinterpret_cast<char*>(m.first));
  window_quit_seen = true;
}

// Started from the desktop there is no terminal to read why the output did
// not open: the panel shows it (and the line the program prints) first.
void show_output_failure() {
  if (playlist_started || window_quit_seen || !panel_view || !panel_view->show_failure) return;
  if (current_thread_id() != player_thread) return;
  std::string text;
  {
    std::lock_guard lock(start_errors_mutex);
    text = start_errors;
  }
  text += std::string("Couldn't open ") + playing_mode().description;
  panel_view->show_failure(text.c_str());
}

// The event stays open: the window thread may still be waking from it.
void panel_stop() {
  if (panel_interface.opened) show_output_failure();
  if (panel_interface.opened) close_open_panel();
  if (EventSem* event = panel_event.load()) event_post(event);
  panel_interface.opened = 0;
  panel_engine.store(nullptr);
}

int panel_poll_command(void*, int* value) {
  const int wanted = std::clamp(wanted_amplification.load(), 0, MAX_AMPLIFICATION);
  if (wanted != engine_amplification.load()) {
    *value = wanted - engine_amplification.exchange(wanted);  // the engine's report follows
    return CMD_VOLUME;
  }
  QueueMessage m;
  if (!queue_peek(&m)) return CMD_NONE;
  if (m.id == PQ_QUIT) return CMD_QUIT;
  if (m.id == PQ_PLAY) return CMD_LOAD_FILE;
  queue_remove();
  switch (m.id) {
    case PQ_STOP: return CMD_QUIT;
    case PQ_RESTART: mark_heard_units(0); return CMD_RESTART;
    case PQ_SKIP: return CMD_NEXT;
    case PQ_JUMP: {
      const uint32_t arm = uint32_t(m.first);
      const uint32_t max = uint32_t(int(slider_max));
      *value = int(scale_units(arm, uint32_t(int32_t(total_samples)), max));
      mark_heard_units(scale_units(arm, total_units, max));
      return CMD_JUMP;
    }
    case PQ_PREVIOUS: return CMD_PREVIOUS_FILE;
    case PQ_POSITION: {
      const int64_t rate = playing_mode().sample_rate;
      const int64_t asked = std::min<int64_t>(int64_t(m.first) * rate / MICROSECONDS,
                                              int32_t(total_samples));
      *value = int(std::max<int64_t>(asked, 0));
      mark_heard_units(uint32_t(int64_t(total_units) * *value / std::max<int32_t>(total_samples, 1)));
      return CMD_JUMP;
    }
    case PQ_SEEK: {
      *value = playing_mode().sample_rate;
      const uint32_t now = heard_units(), step = units_per_second;
      if (m.first) {
        mark_heard_units(now + step > total_units || now + step < now ? uint32_t(total_units)
                                                                       : now + step);
        return CMD_FORWARD;
      }
      mark_heard_units(now > step ? now - step : 0);
      return CMD_BACK;
    }
    default: return CMD_NONE;
  }
}

// The first text or track name of a MIDI song names it to the desktop.
void take_song_title(const char* text) {
  for (const char* label : {"Text: ", "Track name: "}) {
    const size_t length = std::strlen(label);
    if (std::strncmp(text, label, length) != 0) continue;
    std::string title = text + length;
    title.erase(title.find_last_not_of(' ') + 1);
    if (title.find_first_not_of(' ') != std::string::npos) set_now_playing_title(title.c_str());
  }
}

int panel_message(int type, int level, const char* format, va_list args) {
  if (type == MSG_TEXT && play_kind == PLAY_MIDI) {
    char title_text[MESSAGE_TEXT_SIZE];
    va_list copy;
    va_copy(copy, args);
    std::vsnprintf(title_text, sizeof title_text, format, copy);
    va_end(copy);
    take_song_title(title_text);
  }
  if (!message_passes(&panel_interface, type, level)) return 0;
  // Formatted whole: a long name must not cut off the reason after it.
  va_list again;
  va_copy(again, args);
  char short_text[MESSAGE_TEXT_SIZE];
  const int length = std::vsnprintf(short_text, sizeof short_text, format, args);
  char* text = short_text;
  if (length >= MESSAGE_TEXT_SIZE) {
    if (char* whole = static_cast<char*>(std::malloc(size_t(length) + 1))) {
      std::vsnprintf(whole, size_t(length) + 1, format, again);
      text = whole;
    }
  }
  va_end(again);
  log_message(text);
  if (type >= MSG_ERROR) note_entry_error(text);
  if (type >= MSG_ERROR && !playlist_started) {
    std::lock_guard lock(start_errors_mutex);
    start_errors += std::string(text) + "\n";
  }
  if (!panel_interface.opened) std::fprintf(stderr, "%s\n", text);  // no panel to show it
  if (messages_open && panel_view) {
    char import[MESSAGE_IMPORT_SIZE];
    message_import_text(text, import);
    panel_view->append_message_text(import);
  }
  if (text != short_text) std::free(text);
  return 0;
}

void panel_show_file_name(void*, const char* name) {
  set_now_playing(name);
  panel_view->set_file_name(name);
}

void panel_show_total_time(void*, int samples) {
  const int32_t rate = playing_mode().sample_rate;
  const int32_t format = playing_mode().format;
  uint32_t units = uint32_t(samples), per_second = uint32_t(rate);
  if (!(format & FMT_MONO)) units *= 2, per_second *= 2;
  if (format & FMT_16BIT) units *= 2, per_second *= 2;
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", long(samples) / (long(rate) * 60),
                (long(samples) / rate) % 60);
  panel_view->set_total_text(text);
  total_samples = samples;
  total_units = units;
  units_per_second = per_second;
  units_per_minute = 60 * per_second;
  ticks_valid = 1;
  panel_view->redraw_slider();
  if (rate > 0) set_now_playing_length(int64_t(samples) * MICROSECONDS / rate);
  tell_now_playing();
}

// The engine changed its amplification (or shows it as a song starts).
void panel_show_master_volume(void*, int percent) { engine_amplification = percent; }

void nothing(void*) {}
void nothing_int(void*, int) {}
void nothing_pair(void*, int, int) {}

constexpr InterfaceMode start_values = {
    .name = "Qt control panel",
    .letter = 'p',
    .verbosity = 1,
    .trace_playing = 0,
    .opened = 0,
    .start = panel_start,
    .run_playlist = panel_run_playlist,
    .stop = panel_stop,
    .message = panel_message,
    .player =
        {
            .context = &panel_interface,
            .poll_command = panel_poll_command,
            .refresh = nothing,
            .reset_display = nothing,
            .show_file_name = panel_show_file_name,
            .show_total_time = panel_show_total_time,
            .show_current_time = nothing_int,
            .show_note = nothing_int,
            .show_master_volume = panel_show_master_volume,
            .show_program = nothing_pair,
            .show_volume = nothing_pair,
            .show_expression = nothing_pair,
            .show_panning = nothing_pair,
            .show_sustain = nothing_pair,
            .show_pitch_bend = nothing_pair,
        },
};

}  // namespace

int is_midi_entry(const char* name) {
  return std::strstr(name, ".mid") != nullptr || std::strstr(name, ".MID") != nullptr;
}

void play_from_list(char* name, int index) {
  if (!name || name[0] == '\0' || index < 0) {  // Play with no entry selected
    std::free(name);
    return;
  }
  panel_view->enable_transport(1);
  mark_heard_units(0);
  panel_view->start_position_timer();
  for (;;) {
    forget_entry_error();
    tell_playing_entry(index);
    const int result = play_entry(name);
    reset_item_display();
    if (result < 0) tell_entry_failed(index);
    index = next_entry(index, result);
    if (index < 0) break;
    index = read_entry(index, &name);
    if (index < 0) break;
  }
  tell_playing_entry(-1);
  panel_view->stop_position_timer();
  std::free(name);
  panel_view->enable_transport(0);
}

int play_media_file(const char* name) {
  if (media_open(name) < 0) {
    message(nullptr, MSG_ERROR, LVL_NORMAL, "%s: %s", name, media_error_text());
    return -1;
  }
  show_media_length(name);
  play_kind = PLAY_MEDIA;
  media_play(MEDIA_NOTIFY_TAG);
  int result = CMD_NONE;
  while (result == CMD_NONE) {
    if (wait_for_request() != 0) {
      result = CMD_QUIT;  // a stop signal
      break;
    }
    QueueMessage m;
    if (!queue_peek(&m)) {
      result = CMD_QUIT;  // the queue has ended
      break;
    }
    result = media_request(m, name);
  }
  media_stop();
  play_kind = PLAY_IDLE;
  media_close();
  return result;
}

void drop_queued_messages() {
  QueueMessage m;
  while (queue_peek(&m)) {
    queue_remove();
    if (m.id == PQ_PLAY) std::free(reinterpret_cast<char*>(m.first));
  }
}

InterfaceMode panel_interface = start_values;

void reset_panel_interface() {
  if (EventSem* event = panel_event.exchange(nullptr)) event_close(event);  // the panel's own
  panel_interface = start_values;
  window_quit_seen = false;
  play_midi_entry = play_one_file;
  panel_engine.store(nullptr);
  panel_window_body = qt_window_body;
}
