// The control panel's windows, for the window thread and the tests: the panel
// itself, the Messages window, and running code on the window thread.
//
// Every widget belongs to the window thread. Other threads reach it only
// through run_on_window (blocking) or post_to_window (not waiting).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QDialog>
#include <QFileDialog>
#include <QMainWindow>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QTimer>

#include "ui_panel.h"

class QPlainTextEdit;
class QUrl;
class PanelMpris;

// Dialog units to pixels: x by a quarter of the average character width, y by
// an eighth of the character height, of the widget's font.
void scale_dialog_units(QWidget* dialog);

// The volume slider's scale: amplification (percent, 0..MAX_AMPLIFICATION) at
// a slider position, and the position nearest an amplification.
int volume_amplification_at(int position);
int volume_position_of(int amplification);

// The Messages window: the whole log when it opens, then each new message.
class MessagesWindow : public QDialog {
 public:
  explicit MessagesWindow(QWidget* parent = nullptr);
  void append_text(const char* text);
  QPlainTextEdit* text_field() const { return text_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QPlainTextEdit* text_;
};

class PanelWindow : public QMainWindow {
 public:
  PanelWindow();
  ~PanelWindow() override;

  Ui::PanelWindow ui;
  QTimer position_timer;  // 100 ms while a sequence plays

  void update_time_display();       // one tick of the position timer
  void forget_last_shown();         // the player reset the display to 0:00
  void toggle_pause();              // the Pause / Resume button
  // Holds (or lets go) what plays: the output for a MIDI song, the player for a media file.
  void hold_playing(bool hold);
  void device_use_changed(bool gaining);  // another program took or gave back the device
  void enable_transport(bool enabled);
  void append_entries(const QList<QByteArray>& names);
  void append_message_text(const char* text);
  MessagesWindow* open_messages();  // a new Messages window, filled with the log
  void close_messages();
  MessagesWindow* newest_messages() const { return newest_messages_; }
  void messages_closed(MessagesWindow* window);
  bool back_hidden() const { return back_hidden_; }
  // Plays the list's current entry, selected or not (nothing when there is none).
  void play_selected();
  // Lets go of a pause before a request that moves to another entry, so
  // that the player, held by the pause, can take it.
  void leave_pause();
  void skip();
  void previous();
  // Posts PQ_PLAY for the entry in row (nothing when there is none).
  void play_entry_at(int row);
  void add_files(bool many);
  void show_about();

  // Entries keep the bytes of their file name: the text shows the file's name
  // decoded, without its folder, and its length once known; the tooltip the
  // whole name, or why the entry could not be played.
  void add_entry(const QByteArray& name);
  QByteArray entry_name(int row) const;
  // The entry the player plays now (-1: none), shown in bold.
  void mark_playing(int row);
  int playing_row() const;
  // The entry could not be played: it is struck through, with a warning icon
  // and the reason as its tooltip, and the reason shows in the Messages window.
  void mark_failed(int row, const QString& reason);
  bool entry_failed(int row) const;

  // The Repeat control (RepeatMode).
  int repeat_mode() const;
  void set_repeat_mode(int mode);
  // The volume as a factor of the default amplification (1.0), clamped to
  // what the engine takes; the slider and the desktop show the same.
  double volume() const;
  void set_volume(double factor);
  // Dropped files, and the files of dropped folders in name order, as Add
  // Many adds them; URLs that are not local files are refused. The count added.
  int add_dropped(const QList<QUrl>& urls);

  // The song playing changed: the window title and the desktop hear of it.
  void now_playing_changed();
  // The panel's state moved: the desktop hears of it.
  void player_state_changed();
  PanelMpris* mpris() const { return mpris_; }

  // The list, Auto Play, Random and the window position from the last run,
  // and keeping them for the next.
  void restore_kept_choices();
  void keep_state() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void connect_controls();
  void watch_output_device();
  void slider_moved(int pixel);
  void show_entry(QListWidgetItem* item) const;
  // Takes the amplification, shows it, and moves the slider to it unless the
  // slider is what moved.
  void show_amplification(int percent, bool move_slider = true);
  void watch_stop_signal();

  QFileDialog file_dialog_;  // reused so that each opens where the last ended
  QPointer<MessagesWindow> newest_messages_;
  uint32_t last_shown_counter_ = 0;
  uint32_t last_shown_seconds_ = 0;  // whole seconds shown in the elapsed text
  int last_arm_ = 0;
  bool back_hidden_ = false;
  struct AudioDevice* watched_device_ = nullptr;  // the device output's, with our use listener
  PanelMpris* mpris_ = nullptr;
  QPersistentModelIndex playing_;
  QTimer stop_watch_;  // a stop signal must reach a player held by the pause
};

// The panel while the window thread runs its loop, else null. Window thread only.
extern PanelWindow* panel_window;
// Set once the window thread is done with Qt and the exit handshake: it then
// waits for the process to end rather than ending itself.
extern std::atomic<bool> window_thread_parked;

// Runs work on the window thread and waits for it (at once when called there).
// Returns false, without running it, once the window thread has left its loop.
bool run_on_window(const std::function<void()>& work);
// Queues work for the window thread without waiting; false once it has left.
bool post_to_window(std::function<void()> work);
// From any other thread, when the process is about to end: quits the window
// thread's loop and waits (3 s at most) until Qt is gone from it. Exit would
// otherwise destroy Qt's statics while that thread still uses them.
void finish_window_qt();
// The window thread's own part of the above, at the start and end of its loop:
// calls are queued on context from now on (after this, none are).
void open_window_calls(QObject* context);
void close_window_calls();
// Qt is up on the window thread (the exit hook is set) / gone from it; the
// latter is true when the process is already ending.
void qt_started();
bool qt_finished();

// The logo time setting: 0 none, -1 until closed, else milliseconds.
int read_logo_time();

// The kept play list, for the player thread: the names whose file is still
// there (a -v line for each one dropped), their bytes as kept.
std::vector<std::string> read_kept_list();
// The window title for a song (empty: nothing plays).
QString panel_title(const std::string& path);
// The folder the program started in: names kept between runs are made
// absolute against it.
QByteArray starting_folder();
// name, absolute: a relative one is taken from the starting folder. Its bytes
// are kept as they are.
QByteArray absolute_name(const QByteArray& name);
