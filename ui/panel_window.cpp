// The control panel's window thread: the application, the panel and its
// controls, the time display, the Messages window, the About box and logo,
// and the exit handshake with the player thread (window_calls.cpp takes the
// calls from other threads, panel_kept.cpp the settings kept between runs).
#include "ui/ui_internal.h"
#include "ui/panel_window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QStyle>
#include <QUrl>
#include <QWindowStateChangeEvent>

#include "output/output.h"
#include "platform/media_player.h"
#include "platform/platform.h"
#include "platform/player_queue.h"
#include "base/message.h"
#include "base/settings.h"
#include "base/stop_signals.h"
#include "ui/panel.h"
#include "ui/panel_mpris.h"
#include "ui/panel_sync.h"
#include "ui_about.h"
#include "ui_logo.h"
#include "ui_messages.h"

PanelWindow* panel_window = nullptr;
std::atomic<bool> window_thread_parked{false};

namespace {

const char* const FILE_DIALOG_TITLE = "File Open";
const char* const PROGRAM_TITLE = "Quavelin";
constexpr int NAME_ROLE = Qt::UserRole;  // an entry's file name, its bytes as given
constexpr int LENGTH_ROLE = Qt::UserRole + 1;  // its length in seconds, once known
constexpr int FAILURE_ROLE = Qt::UserRole + 2;  // why it could not be played
constexpr int STOP_WATCH_MS = 100;
// The volume slider's positions; amplification grows with the cube of the
// position, as loudness is heard, which puts the default near the middle.
constexpr int VOLUME_POSITIONS = 1000;
constexpr int VOLUME_KEY_STEP = 10;  // an arrow key: 1 % of the slider

// ---- Dialog units ----

void scale_children(QWidget* parent, double x_scale, double y_scale) {
  for (QObject* child : parent->children()) {
    auto* widget = qobject_cast<QWidget*>(child);
    if (!widget || widget->isWindow()) continue;
    QRect units = widget->geometry();
    widget->setGeometry(qRound(units.x() * x_scale), qRound(units.y() * y_scale),
                        qRound(units.width() * x_scale), qRound(units.height() * y_scale));
  }
}

// ---- The About box and the start-up logo ----

QString about_text() {
  return QStringLiteral(
             "Quavelin %1\n\nA software wavetable synthesizer: it plays Standard MIDI Files "
             "through patch instruments, and other sound files as they are.\n\n"
             "You may use, copy and share it under the terms of its licence. "
             "It comes with no warranty of any kind.")
      .arg(QStringLiteral(QUAVELIN_VERSION));
}

template <typename Form>
void fill_about(Form& form, QDialog* box) {
  form.setupUi(box);
  form.aboutText->setText(about_text());
  form.programIcon->setPixmap(QIcon(":/icons/quavelin.svg").pixmap(32, 32));
  scale_dialog_units(box);
}

// Shown before the panel; closes itself after logo_time ms unless it is -1.
void show_logo(int logo_time) {
  QDialog box;
  Ui::LogoBox form;
  fill_about(form, &box);
  box.setWindowTitle("Quavelin");
  QTimer logo_timer;
  if (logo_time != -1) {
    logo_timer.setSingleShot(true);
    logo_timer.setTimerType(Qt::PreciseTimer);  // a coarse timer may end it early
    QObject::connect(&logo_timer, &QTimer::timeout, &box, &QDialog::close);
    logo_timer.start(logo_time);
  }
  box.exec();
}

}  // namespace

void scale_dialog_units(QWidget* dialog) {
  QFontMetrics metrics(dialog->font());
  double x_scale = metrics.averageCharWidth() / 4.0;
  double y_scale = metrics.height() / 8.0;
  QWidget* area = dialog;
  if (auto* main = qobject_cast<QMainWindow*>(dialog)) area = main->centralWidget();
  QSize units = dialog->size();
  scale_children(area, x_scale, y_scale);
  QSize pixels(qRound(units.width() * x_scale), qRound(units.height() * y_scale));
  area->setFixedSize(pixels);
  if (area != dialog) dialog->setFixedSize(dialog->sizeHint());
}

// ---- Messages window ----

MessagesWindow::MessagesWindow(QWidget* parent) : QDialog(parent) {
  Ui::MessagesWindow form;
  form.setupUi(this);
  text_ = form.messageText;
  scale_dialog_units(this);
  setAttribute(Qt::WA_DeleteOnClose);
}

// One message as one line, cut as the window's import buffer cuts it. The
// carriage return and space that end an imported text make the line break.
void MessagesWindow::append_text(const char* text) {
  size_t length = strnlen(text, MESSAGE_IMPORT_SIZE);
  if (length >= 2 && text[length - 2] == '\r' && text[length - 1] == ' ') length -= 2;
  length = std::min(length, size_t{MESSAGE_IMPORT_SIZE - 3});
  text_->appendPlainText(QString::fromLocal8Bit(text, static_cast<qsizetype>(length)));
  // The view follows the cursor: keep it at the start of the last line, so
  // long lines show from their beginning.
  text_->moveCursor(QTextCursor::End);
  text_->moveCursor(QTextCursor::StartOfLine);
}

void MessagesWindow::closeEvent(QCloseEvent* event) {
  if (panel_window) panel_window->messages_closed(this);
  QDialog::closeEvent(event);
}

// ---- The volume slider ----

int volume_amplification_at(int position) {
  const double x = double(std::clamp(position, 0, VOLUME_POSITIONS)) / VOLUME_POSITIONS;
  return int(std::lround(MAX_AMPLIFICATION * x * x * x));
}

int volume_position_of(int amplification) {
  const double share = double(std::clamp(amplification, 0, MAX_AMPLIFICATION)) / MAX_AMPLIFICATION;
  return int(std::lround(VOLUME_POSITIONS * std::cbrt(share)));
}

// ---- The control panel ----

PanelWindow::PanelWindow() {
  ui.setupUi(this);
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  scale_dialog_units(this);
  ui.autoPlayBox->adjustSize();  // check boxes are sized to their text
  ui.randomBox->adjustSize();
  ui.volumeSlider->setRange(0, VOLUME_POSITIONS);
  ui.volumeSlider->setSingleStep(VOLUME_KEY_STEP);
  ui.volumeSlider->setPageStep(VOLUME_KEY_STEP * 5);
  show_amplification(wanted_amplification.load());
  ui.positionSlider->setRange(0, ui.positionSlider->arm_span());
  slider_max.store(ui.positionSlider->maximum());

  file_dialog_.setWindowTitle(FILE_DIALOG_TITLE);
  file_dialog_.setNameFilter("*");
  file_dialog_.setOption(QFileDialog::DontUseNativeDialog);
  file_dialog_.setAcceptMode(QFileDialog::AcceptOpen);

  position_timer.setInterval(POSITION_TIMER_MS);
  setAcceptDrops(true);
  ui.playAction->setShortcuts({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
  // The keys act wherever the focus is in the panel, also on the list.
  for (QAction* action : {ui.playAction, ui.pauseAction, ui.backAction, ui.forwardAction,
                          ui.addManyAction, ui.removeAction, ui.exitAction}) {
    action->setShortcutContext(Qt::WindowShortcut);
    addAction(action);
  }
  mpris_ = new PanelMpris(this);
  connect_controls();
  stop_watch_.setInterval(STOP_WATCH_MS);
  connect(&stop_watch_, &QTimer::timeout, this, [this] { watch_stop_signal(); });
  stop_watch_.start();
}

PanelWindow::~PanelWindow() = default;

void PanelWindow::connect_controls() {
  auto post = [](int32_t id, intptr_t first) { return [id, first] { queue_post(id, first, 0); }; };
  connect(ui.pauseButton, &QPushButton::clicked, this, [this] { toggle_pause(); });
  connect(ui.playButton, &QPushButton::clicked, this, [this] { play_selected(); });
  connect(ui.playList, &QListWidget::itemActivated, this, [this] { play_selected(); });
  connect(ui.stopButton, &QPushButton::clicked, this, post(PQ_STOP, 0));
  connect(ui.restartButton, &QPushButton::clicked, this, post(PQ_RESTART, 0));
  connect(ui.skipButton, &QPushButton::clicked, this, [this] { skip(); });
  connect(ui.prevButton, &QPushButton::clicked, this, [this] { previous(); });
  connect(ui.forwardButton, &QPushButton::clicked, this, post(PQ_SEEK, 1));
  connect(ui.backButton, &QPushButton::clicked, this, post(PQ_SEEK, 0));
  connect(ui.openButton, &QPushButton::clicked, this, [this] { add_files(true); });
  connect(ui.messagesButton, &QPushButton::clicked, this, [this] { open_messages(); });
  connect(ui.autoPlayBox, &QCheckBox::toggled, ui.randomBox, &QCheckBox::setEnabled);
  connect(ui.randomBox, &QCheckBox::toggled, this, [this] { player_state_changed(); });
  connect(ui.repeatBox, &QComboBox::currentIndexChanged, this, [this] { player_state_changed(); });
  connect(ui.volumeSlider, &QSlider::valueChanged, this,
          [this](int position) { show_amplification(volume_amplification_at(position), false); });
  connect(ui.playAction, &QAction::triggered, this, [this] { play_selected(); });
  connect(ui.pauseAction, &QAction::triggered, this, [this] { toggle_pause(); });
  connect(ui.backAction, &QAction::triggered, ui.backButton, &QPushButton::click);
  connect(ui.forwardAction, &QAction::triggered, ui.forwardButton, &QPushButton::click);
  QAbstractItemModel* entries = ui.playList->model();
  connect(entries, &QAbstractItemModel::rowsInserted, this, [this] { player_state_changed(); });
  connect(entries, &QAbstractItemModel::rowsRemoved, this, [this] { player_state_changed(); });
  connect(ui.positionSlider, &QSlider::valueChanged, this, [this](int pixel) { slider_moved(pixel); });
  connect(&position_timer, &QTimer::timeout, this, [this] { update_time_display(); });

  connect(ui.addOneAction, &QAction::triggered, this, [this] { add_files(false); });
  connect(ui.addManyAction, &QAction::triggered, this, [this] { add_files(true); });
  connect(ui.removeAction, &QAction::triggered, this, [this] {
    int row = ui.playList->currentRow();
    if (row >= 0 && ui.playList->currentItem()->isSelected()) delete ui.playList->takeItem(row);
  });
  connect(ui.exitAction, &QAction::triggered, this, [] { QCoreApplication::quit(); });
  connect(ui.messagesAction, &QAction::triggered, this, [this] { open_messages(); });
  connect(ui.aboutAction, &QAction::triggered, this, [this] { show_about(); });
}

// The current entry is the one the keys move and the list outlines: it is
// what the user has chosen even when a click elsewhere cleared the selection.
void PanelWindow::play_selected() { play_entry_at(ui.playList->currentRow()); }

void PanelWindow::leave_pause() {
  if (!paused.load()) return;
  hold_playing(false);
  paused.store(0);
  ui.pauseButton->setText("Pa&use");
  player_state_changed();
}

void PanelWindow::skip() {
  leave_pause();
  queue_post(PQ_SKIP, 0, 0);
}

void PanelWindow::previous() {
  leave_pause();
  queue_post(PQ_PREVIOUS, 0, 0);
}

// The entry's name goes to the player in a buffer it owns (and frees), sized
// to the name. A paused song is let go, so that the player takes it.
void PanelWindow::play_entry_at(int row) {
  if (row < 0 || row >= ui.playList->count()) return;
  leave_pause();
  QByteArray name = entry_name(row);
  auto* buffer = static_cast<char*>(std::malloc(size_t(name.size()) + 1));
  if (!buffer) return;
  std::memcpy(buffer, name.constData(), size_t(name.size()) + 1);
  if (queue_post(PQ_PLAY, reinterpret_cast<intptr_t>(buffer), row) != 0) std::free(buffer);
}

void PanelWindow::add_files(bool many) {
  file_dialog_.setFileMode(many ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  if (file_dialog_.exec() != QDialog::Accepted) return;
  QStringList chosen = file_dialog_.selectedFiles();
  if (!many && chosen.size() > 1) chosen = chosen.mid(0, 1);
  for (const QString& name : chosen) add_entry(QFile::encodeName(name));
}

void PanelWindow::add_entry(const QByteArray& name) {
  auto* item = new QListWidgetItem();
  item->setData(NAME_ROLE, name);
  show_entry(item);
  ui.playList->addItem(item);
}

void PanelWindow::show_entry(QListWidgetItem* item) const {
  const QString path = QFile::decodeName(item->data(NAME_ROLE).toByteArray());
  QString text = QFileInfo(path).fileName();
  if (text.isEmpty()) text = path;
  const QVariant seconds = item->data(LENGTH_ROLE);
  if (seconds.isValid())
    text += QString::asprintf("  %d:%02d", seconds.toInt() / 60, seconds.toInt() % 60);
  item->setText(text);
  const QString failure = item->data(FAILURE_ROLE).toString();
  item->setToolTip(failure.isEmpty() ? path : path + "\n" + failure);
  QFont font = ui.playList->font();
  font.setBold(playing_.isValid() && playing_.row() == ui.playList->row(item));
  font.setStrikeOut(!failure.isEmpty());
  item->setFont(font);
  item->setIcon(failure.isEmpty() ? QIcon() : style()->standardIcon(QStyle::SP_MessageBoxWarning));
}

int PanelWindow::playing_row() const { return playing_.isValid() ? playing_.row() : -1; }

void PanelWindow::mark_playing(int row) {
  QListWidgetItem* was = playing_.isValid() ? ui.playList->item(playing_.row()) : nullptr;
  QListWidgetItem* now = ui.playList->item(row);
  playing_ = now ? QPersistentModelIndex(ui.playList->model()->index(row, 0)) : QPersistentModelIndex();
  if (was) show_entry(was);
  if (now) {
    now->setData(FAILURE_ROLE, QVariant());  // it may play now that the file is back
    show_entry(now);
  }
}

void PanelWindow::mark_failed(int row, const QString& reason) {
  QListWidgetItem* item = ui.playList->item(row);
  if (!item) return;
  item->setData(FAILURE_ROLE, reason.isEmpty() ? QStringLiteral("Could not be played") : reason);
  show_entry(item);
  if (!newest_messages_) open_messages();  // the log already holds the reason
}

bool PanelWindow::entry_failed(int row) const {
  QListWidgetItem* item = ui.playList->item(row);
  return item && item->data(FAILURE_ROLE).isValid();
}

int PanelWindow::repeat_mode() const { return ui.repeatBox->currentIndex(); }

void PanelWindow::set_repeat_mode(int mode) {
  if (mode >= REPEAT_OFF && mode <= REPEAT_ALL) ui.repeatBox->setCurrentIndex(mode);
}

double PanelWindow::volume() const {
  return double(wanted_amplification.load()) / Settings{}.amplification;
}

void PanelWindow::set_volume(double factor) {
  const double percent = std::clamp(factor, 0.0, 1.0 * MAX_AMPLIFICATION / Settings{}.amplification) *
                         Settings{}.amplification;
  show_amplification(int(std::lround(percent)));
}

// The player hands the change to the engine at its next block; media files
// follow at once.
void PanelWindow::show_amplification(int percent, bool move_slider) {
  wanted_amplification.store(percent);
  media_set_gain(float(percent) / float(Settings{}.amplification));
  if (move_slider) {
    const QSignalBlocker quiet(ui.volumeSlider);
    ui.volumeSlider->setValue(volume_position_of(percent));
  }
  const int shown = int(std::lround(100.0 * percent / Settings{}.amplification));
  ui.volumeText->setText(QStringLiteral("%1%").arg(shown));
  ui.volumeSlider->setToolTip(QStringLiteral("Volume %1% (amplification %2%)").arg(shown).arg(percent));
  player_state_changed();
}

// A stop signal ends the program in every state; a player held by a pause,
// or waiting for a box to be closed, would never see it, so the pause is let
// go and the box closed.
void PanelWindow::watch_stop_signal() {
  if (stop_signal() == 0) return;
  if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  if (!paused.load()) return;
  hold_playing(false);
  paused.store(0);
}

QByteArray PanelWindow::entry_name(int row) const {
  QListWidgetItem* item = ui.playList->item(row);
  if (!item) return {};
  QVariant bytes = item->data(NAME_ROLE);
  return bytes.isValid() ? bytes.toByteArray() : QFile::encodeName(item->text());
}

// ---- Drag and drop ----

namespace {

bool has_local_file(const QMimeData* data) {
  if (!data || !data->hasUrls()) return false;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) return true;
  return false;
}

}  // namespace

int PanelWindow::add_dropped(const QList<QUrl>& urls) {
  int added = 0;
  for (const QUrl& url : urls) {
    if (!url.isLocalFile()) continue;
    QFileInfo dropped(url.toLocalFile());
    if (!dropped.isDir()) {
      add_entry(QFile::encodeName(dropped.filePath()));
      added++;
      continue;
    }
    QDir folder(dropped.filePath());
    const QFileInfoList files = folder.entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo& file : files) add_entry(QFile::encodeName(file.filePath()));
    added += int(files.size());
  }
  return added;
}

void PanelWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (has_local_file(event->mimeData())) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void PanelWindow::dropEvent(QDropEvent* event) {
  if (!has_local_file(event->mimeData())) {
    event->ignore();
    return;
  }
  add_dropped(event->mimeData()->urls());
  event->acceptProposedAction();
}

// ---- What plays, for the title and the desktop ----

QString panel_title(const std::string& path) {
  if (path.empty()) return QString::fromLatin1(PROGRAM_TITLE);
  QString name = QFileInfo(QFile::decodeName(QByteArray::fromStdString(path))).fileName();
  return QStringLiteral("%1 \u2014 %2").arg(QString::fromLatin1(PROGRAM_TITLE), name);
}

// The song's length, once known, is shown beside its entry.
void PanelWindow::now_playing_changed() {
  const NowPlaying playing = now_playing();
  setWindowTitle(panel_title(playing.path));
  QListWidgetItem* item = playing_.isValid() ? ui.playList->item(playing_.row()) : nullptr;
  if (item && playing.length_us > 0 && entry_name(playing_.row()).toStdString() == playing.path) {
    item->setData(LENGTH_ROLE, int(playing.length_us / 1000000));  // as the total time shows it
    show_entry(item);
  }
  player_state_changed();
}

void PanelWindow::player_state_changed() {
  if (mpris_) mpris_->update();
}

void PanelWindow::show_about() {
  QDialog box(this);
  Ui::AboutBox form;
  fill_about(form, &box);
  box.exec();
}

// Pause holds a MIDI song in the output (the device halts where it is, the
// player waits before its next block, so other requests wait their turn); a
// media file is paused by its player.
void PanelWindow::toggle_pause() {
  const bool now_paused = !paused.load();
  hold_playing(now_paused);
  paused.store(now_paused);
  ui.pauseButton->setText(now_paused ? "Res&ume" : "Pa&use");
  player_state_changed();
}

void PanelWindow::hold_playing(bool hold) {
  if (play_kind.load() == PLAY_MEDIA) {
    queue_post(hold ? PQ_PAUSE : PQ_RESUME, 0, 0);
  } else if (hold) {
    pause_panel_output();
  } else {
    resume_panel_output();
  }
}

// Losing the device pauses a MIDI song as Pause would, but the label stays.
void PanelWindow::device_use_changed(bool gaining) {
  if (play_kind.load() != PLAY_MIDI) return;
  hold_playing(!gaining);
  paused.store(!gaining);
  player_state_changed();
}

// A sequence that ends leaves nothing paused, so the next one starts playing
// and the button reads Pause again.
void PanelWindow::enable_transport(bool enabled) {
  for (QPushButton* button : {ui.pauseButton, ui.stopButton, ui.restartButton, ui.skipButton,
                              ui.backButton, ui.prevButton, ui.forwardButton}) {
    button->setEnabled(enabled);
  }
  for (QAction* action : {ui.pauseAction, ui.backAction, ui.forwardAction}) action->setEnabled(enabled);
  if (!enabled && paused.load()) {
    resume_panel_output();
    paused.store(0);
    ui.pauseButton->setText("Pa&use");
  }
  player_state_changed();
}

// Another program taking the sound device (or the sound server going away)
// is reported on the device's thread; the panel handles it on its own.
namespace {
void device_use_listener(AudioDevice*, int gained, void*) {
  post_to_window([gained] {
    if (panel_window) panel_window->device_use_changed(gained != 0);
  });
}
}  // namespace

// The device output opens its device when a song starts; it is watched from
// the first display update of a MIDI song on it.
void PanelWindow::watch_output_device() {
  AudioDevice* device = output_device.load();
  if (!device || device == watched_device_) return;
  if (audio_watch_use(device, device_use_listener, nullptr) == 0) watched_device_ = device;
}

// Texts and the arm are touched only when what they show changes.
void PanelWindow::update_time_display() {
  if (play_kind.load() == PLAY_MIDI) watch_output_device();
  if (play_kind.load() == PLAY_MEDIA) mark_heard_units(media_position());
  player_state_changed();
  uint32_t played = heard_units();
  if (played == last_shown_counter_) return;
  uint32_t per_second = units_per_second.load();
  if (per_second != 0) {
    uint32_t seconds = played / per_second;
    if (seconds != last_shown_seconds_) {
      ui.elapsedTime->setText(QString::asprintf("%u:%02u", seconds / 60, seconds % 60));
      last_shown_seconds_ = seconds;
    }
  }
  int arm = static_cast<int>(scale_units(played, slider_max.load(), total_units.load()));
  if (arm != last_arm_ && !ui.positionSlider->isSliderDown()) {
    slider_guard.store(0);
    ui.positionSlider->setValue(arm);
    slider_guard.store(1);
    last_arm_ = arm;
  }
  last_shown_counter_ = played;
}

void PanelWindow::forget_last_shown() {
  last_shown_counter_ = 0;
  last_shown_seconds_ = 0;
  last_arm_ = 0;
}

void PanelWindow::slider_moved(int pixel) {
  if (slider_guard.load() == 1) queue_post(PQ_JUMP, pixel, 0);
}

void PanelWindow::append_entries(const QList<QByteArray>& names) {
  for (const QByteArray& name : names) add_entry(name);
}

MessagesWindow* PanelWindow::open_messages() {
  auto* window = new MessagesWindow();
  window->setWindowIcon(windowIcon());
  for (const MessageNode* node = message_log; node; node = node->next) window->append_text(node->text);
  newest_messages_ = window;
  messages_open.store(1);
  window->show();
  return window;
}

void PanelWindow::append_message_text(const char* text) {
  if (newest_messages_) newest_messages_->append_text(text);
}

void PanelWindow::messages_closed(MessagesWindow* window) {
  if (window != newest_messages_) return;
  newest_messages_ = nullptr;
  messages_open.store(0);
}

void PanelWindow::close_messages() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* window = dynamic_cast<MessagesWindow*>(widget)) window->close();
  }
  messages_open.store(0);
}

void PanelWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  QCoreApplication::quit();
}

// The Back button sits where the minimized panel shows its icon.
void PanelWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange) return;
  if (back_hidden_) {
    ui.backButton->show();
    back_hidden_ = false;
  } else if (windowState() & Qt::WindowMinimized) {
    ui.backButton->hide();
    back_hidden_ = true;
  }
}

// ---- The window thread ----

void window_thread_main() {
  window_thread_parked.store(false);
  if (!display_named()) {
    // Qt would abort without a display; with no view set start fails instead.
    no_display.store(1);
    panel_gate_post();
    return;
  }
  {
    int argc = 1;
    char program[] = "quavelin";
    char* argv[] = {program, nullptr};
    QApplication application(argc, argv);
    Q_INIT_RESOURCE(quavelin);
    int logo_time = read_logo_time();
    if (logo_time != 0) show_logo(logo_time);

    PanelWindow panel;
    panel.restore_kept_choices();
    panel.show();
    panel.mpris()->connect_bus();
    panel_window = &panel;
    open_window_calls(&panel);
    panel_view = &qt_panel_view;
    qt_started();
    panel_gate_post();  // start returns: the panel exists

    application.exec();

    // Calls from the player end before it hears of the quit, so none of them
    // can wait on a loop that is gone.
    panel_gate_reset();
    close_window_calls();
    panel.keep_state();
    panel.close_messages();
    panel.position_timer.stop();
    panel_window = nullptr;
  }
  // Only now, with Qt gone from this thread: the player's answer may end the
  // process, and an exit that began while the application was still being
  // destroyed would free Qt's globals under it.
  queue_post(PQ_QUIT, 0, 0);
  // A paused song is let go so that the player reads the quit.
  resume_panel_output();
  // The player posts the event from stop; a player that never gets there is
  // ended with the process.
  if (!qt_finished() && !panel_gate_wait(EXIT_WAIT_MS)) std::_Exit(0);
  // Ending the thread would free Qt's data for it while the process's exit
  // may be freeing Qt's globals; the thread waits for that end instead.
  window_thread_parked.store(true);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

namespace {
// Loading the module (or linking it into a test) makes the panel available.
[[maybe_unused]] const bool registered = (register_panel_window(window_thread_main), true);
}  // namespace
