// The view requests of the player thread, carried out by the control panel on
// the window thread: each waits until it is done there, except the two that
// only add text (entries, messages) and close_panel, which are queued in order.
#include <cstdio>
#include <cstring>

#include <QFile>

#include "ui/panel_sync.h"
#include "ui/panel_window.h"

namespace {

void append_entries(int count, char** names) {
  QStringList list;
  list.reserve(count);
  for (int i = 0; i < count; ++i) list.append(QFile::decodeName(names[i]));
  post_to_window([list] {
    if (panel_window) panel_window->append_entries(list);
  });
}

void entry_text(int index, char* buffer, int size) {
  if (size <= 0) return;
  buffer[0] = '\0';
  run_on_window([&] {
    QListWidgetItem* item = panel_window ? panel_window->ui.playList->item(index) : nullptr;
    if (!item) return;
    QByteArray name = QFile::encodeName(item->text());
    std::snprintf(buffer, static_cast<size_t>(size), "%s", name.constData());
  });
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

void set_file_name(const char* text) {
  set_label(text, [](Ui::PanelWindow& ui) { return ui.fileName; });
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

// Posted: the caller waits for the PQ_QUIT the closing panel posts.
void close_panel() {
  post_to_window([] {
    if (panel_window) panel_window->close();
  });
}

}  // namespace

const PanelView qt_panel_view = {
    .append_entries = append_entries,
    .entry_text = entry_text,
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
};
