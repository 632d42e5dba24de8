// The recording view of the control panel's player-side tests.
#include "ui/panel_view_double.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/player_queue.h"

ViewLog view;

namespace {

void view_append(int count, char** names) {
  for (int i = 0; i < count; i++) view.entries.push_back(names[i]);
  view.calls.push_back("append " + std::to_string(count));
}
char* view_entry_name(int index) {
  if (index < 0 || size_t(index) >= view.entries.size()) return nullptr;
  return name_buffer(view.entries[size_t(index)]);
}
int view_entry_count() { return int(view.entries.size()); }
int view_auto_play() {
  if (!view.auto_play) return 0;
  if (view.auto_play_answers == 0) return 0;
  if (view.auto_play_answers > 0) view.auto_play_answers--;
  return 1;
}
int view_random() { return view.random; }
void view_enable(int on) { view.calls.push_back("enable " + std::to_string(on)); }
void view_file(const char* text) { view.calls.push_back(std::string("file ") + text); }
void view_elapsed(const char* text) { view.calls.push_back(std::string("elapsed ") + text); }
void view_total(const char* text) { view.calls.push_back(std::string("total ") + text); }
void view_arm(int pixel) {
  view.calls.push_back("arm " + std::to_string(pixel) + " guard " + std::to_string(int(slider_guard)));
}
void view_redraw() { view.calls.push_back("redraw ticks " + std::to_string(int(ticks_valid))); }
void view_timer_on() { view.calls.push_back("timer on"); }
void view_timer_off() { view.calls.push_back("timer off"); }
void view_reset_shown() { view.calls.push_back("reset shown"); }
void view_import(const char* text) { view.imported.push_back(text); }
// As the window thread does once its loop has ended.
void view_close_panel() {
  view.calls.push_back("close panel");
  queue_post(PQ_QUIT, 0, 0);
}

void view_restore_kept() { view.calls.push_back("restore kept"); }
void view_show_failure(const char* text) { view.calls.push_back(std::string("failure ") + text); }
void view_now_playing() {
  const NowPlaying playing = now_playing();
  view.now_playing.push_back(playing.path + " (" + playing.title + ") " +
                       std::to_string(playing.length_us));
}

void view_playing(int index) { view.playing.push_back(index); }
void view_failed(int index, const char* reason) {
  view.failed.push_back(std::to_string(index) + ": " + reason);
}
int view_repeat() { return view.repeat; }

}  // namespace

const PanelView recording_view = {
    .append_entries = view_append,
    .entry_name = view_entry_name,
    .entry_count = view_entry_count,
    .auto_play_checked = view_auto_play,
    .random_checked = view_random,
    .enable_transport = view_enable,
    .set_file_name = view_file,
    .set_elapsed_text = view_elapsed,
    .set_total_text = view_total,
    .set_slider_arm = view_arm,
    .redraw_slider = view_redraw,
    .start_position_timer = view_timer_on,
    .stop_position_timer = view_timer_off,
    .reset_last_shown = view_reset_shown,
    .append_message_text = view_import,
    .close_panel = view_close_panel,
    .restore_kept_list = view_restore_kept,
    .show_failure = view_show_failure,
    .now_playing_changed = view_now_playing,
    .finish_before_exit = nullptr,
    .playing_entry = view_playing,
    .entry_failed = view_failed,
    .repeat_mode = view_repeat,
};

char* name_buffer(const std::string& name) {
  char* buffer = static_cast<char*>(std::malloc(name.size() + 1));
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return buffer;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& t : texts) all += (all.empty() ? "" : ", ") + t;
  return all;
}

bool has_call(const std::string& call) {
  for (const std::string& c : view.calls)
    if (c == call) return true;
  return false;
}

std::vector<std::string> logged_texts() {
  std::vector<std::string> texts;
  for (MessageNode* n = message_log; n; n = n->next) texts.push_back(n->text);
  return texts;
}
