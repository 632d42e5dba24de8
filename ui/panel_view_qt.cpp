// The view requests of the player thread, carried out by the control panel on
// the window thread: each waits until it is done there, except the two that
// only add text (entries, messages) and close_panel, which are queued in order.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QFile>
#include <QFileInfo>
#include <QMessageBox>

#include "ui/panel_sync.h"
#include "ui/panel_window.h"

namespace {

// Names keep their bytes: a name that is not valid text still plays.
void append_entries(int count, char** names) {
  QList<QByteArray> list;
  list.reserve(count);
  for (int i = 0; i < count; ++i) list.append(QByteArray(names[i]));
  post_to_window([list] {
    if (panel_window) panel_window->append_entries(list);
  });
}

char* entry_name(int index) {
  QByteArray name;
  bool found = false;
  run_on_window([&] {
    if (!panel_window || index < 0 || index >= panel_window->ui.playList->count()) return;
    name = panel_window->entry_name(index);
    found = true;
  });
  if (!found) return nullptr;
  auto* buffer = static_cast<char*>(std::malloc(size_t(name.size()) + 1));
  if (buffer) std::memcpy(buffer, name.constData(), size_t(name.size()) + 1);
  return buffer;
}

int entry_count() {
  int count = 0;
  run_on_window([&] {
    if (panel_window) count = panel_window->ui.playList->count();
  });
  return count;
}

int auto_play_checked() {
  int checked = 0;
  run_on_window([&] {
    if (panel_window) checked = panel_window->ui.autoPlayBox->isChecked();
  });
  return checked;
}

int random_checked() {
  int checked = 0;
  run_on_window([&] {
    if (panel_window) checked = panel_window->ui.randomBox->isChecked();
  });
  return checked;
}

void enable_transport(int enabled) {
  run_on_window([=] {
    if (panel_window) panel_window->enable_transport(enabled != 0);
  });
}

// Sets a label of the panel, chosen on the window thread.
template <typename Pick>
void set_label(const char* text, Pick pick) {
  QString value = QString::fromLocal8Bit(text);
  run_on_window([&] {
    if (panel_window) pick(panel_window->ui)->setText(value);
  });
}

// The file's name without its folder; the whole name is the tooltip.
void set_file_name(const char* text) {
  const QString path = QString::fromLocal8Bit(text);
  QString shown = QFileInfo(path).fileName();
  if (shown.isEmpty()) shown = path;
  run_on_window([&] {
    if (!panel_window) return;
    panel_window->ui.fileName->setText(shown);
    panel_window->ui.fileName->setToolTip(path);
  });
}
void set_elapsed_text(const char* text) {
  set_label(text, [](Ui::PanelWindow& ui) { return ui.elapsedTime; });
}
void set_total_text(const char* text) {
  set_label(text, [](Ui::PanelWindow& ui) { return ui.totalTime; });
}

void set_slider_arm(int pixel) {
  run_on_window([=] {
    if (panel_window) panel_window->ui.positionSlider->setValue(pixel);
  });
}

void redraw_slider() {
  run_on_window([] {
    if (panel_window) panel_window->ui.positionSlider->update();
  });
}

void start_position_timer() {
  run_on_window([] {
    if (panel_window) panel_window->position_timer.start();
  });
}

void stop_position_timer() {
  run_on_window([] {
    if (panel_window) panel_window->position_timer.stop();
  });
}

void reset_last_shown() {
  run_on_window([] {
    if (panel_window) panel_window->forget_last_shown();
  });
}

// Queued rather than waited for: any thread may report a message, and none
// should wait on the window thread for it.
void append_message_text(const char* text) {
  std::string copy(text, strnlen(text, MESSAGE_TEXT_SIZE));
  post_to_window([copy] {
    if (panel_window) panel_window->append_message_text(copy.c_str());
  });
}

void restore_kept_list() {
  std::vector<std::string> kept = read_kept_list();
  std::vector<char*> names;
  for (std::string& name : kept) names.push_back(name.data());
  if (!names.empty()) append_entries(int(names.size()), names.data());
}

// Waits for the OK: the program ends once this returns.
void show_failure(const char* text) {
  QString value = QString::fromLocal8Bit(text);
  run_on_window([&] {
    if (!panel_window) return;
    QMessageBox box(QMessageBox::Critical, panel_window->windowTitle(), value, QMessageBox::Ok,
                    panel_window);
    box.exec();
  });
}

void now_playing_changed() {
  post_to_window([] {
    if (panel_window) panel_window->now_playing_changed();
  });
}

// Posted: the caller waits for the PQ_QUIT the closing panel posts.
void close_panel() {
  post_to_window([] {
    if (panel_window) panel_window->close();
  });
}

void playing_entry(int index) {
  run_on_window([=] {
    if (panel_window) panel_window->mark_playing(index);
  });
}

void entry_failed(int index, const char* reason) {
  QString text = QString::fromLocal8Bit(reason);
  post_to_window([index, text] {
    if (panel_window) panel_window->mark_failed(index, text);
  });
}

int repeat_mode() {
  int mode = REPEAT_OFF;
  run_on_window([&] {
    if (panel_window) mode = panel_window->repeat_mode();
  });
  return mode;
}

}  // namespace

const PanelView qt_panel_view = {
    .append_entries = append_entries,
    .entry_name = entry_name,
    .entry_count = entry_count,
    .auto_play_checked = auto_play_checked,
    .random_checked = random_checked,
    .enable_transport = enable_transport,
    .set_file_name = set_file_name,
    .set_elapsed_text = set_elapsed_text,
    .set_total_text = set_total_text,
    .set_slider_arm = set_slider_arm,
    .redraw_slider = redraw_slider,
    .start_position_timer = start_position_timer,
    .stop_position_timer = stop_position_timer,
    .reset_last_shown = reset_last_shown,
    .append_message_text = append_message_text,
    .close_panel = close_panel,
    .restore_kept_list = restore_kept_list,
    .show_failure = show_failure,
    .now_playing_changed = now_playing_changed,
    .finish_before_exit = finish_window_qt,
    .playing_entry = playing_entry,
    .entry_failed = entry_failed,
    .repeat_mode = repeat_mode,
};
