// The control panel's media player interfaces on the session bus: what they
// show is read from the panel and the shared words, what they ask is posted
// to the player queue exactly as the panel's buttons post it.
#include "ui/panel_mpris.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QUrl>

#include "output/output.h"
#include "platform/media_player.h"
#include "platform/player_queue.h"
#include "base/message.h"
#include "ui/panel.h"
#include "ui/panel_window.h"

namespace {

constexpr const char* PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties";
constexpr const char* PLAYER_INTERFACE = "org.mpris.MediaPlayer2.Player";
constexpr const char* NO_TRACK = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
constexpr qlonglong MICROSECONDS = 1000000;

QDBusObjectPath track_id(uint32_t serial) {
  return QDBusObjectPath(QStringLiteral("/org/quavelin/track/%1").arg(serial));
}

// The length of what plays, in microseconds (0 while unknown).
qlonglong length_us() { return now_playing().length_us; }

}  // namespace

// ---- The object both interfaces hang on ----

PanelMpris::PanelMpris(PanelWindow* panel) : QObject(panel), panel_(panel) {
  new MprisRootAdaptor(this);
  player_ = new MprisPlayerAdaptor(this);
}

// A second panel on the same bus takes a name of its own, as the protocol asks.
bool PanelMpris::connect_bus() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    message(nullptr, MSG_INFO, LVL_VERBOSE, "No session bus: media keys and the desktop's player widget "
                                   "will not reach the panel");
    return false;
  }
  if (!bus.registerObject(MPRIS_PATH, this)) {
    message(nullptr, MSG_INFO, LVL_VERBOSE, "Session bus: %s is taken", MPRIS_PATH);
    return false;
  }
  service_ = QString::fromLatin1(MPRIS_SERVICE);
  if (!bus.registerService(service_)) {
    service_ += QStringLiteral(".instance%1").arg(getpid());
    if (!bus.registerService(service_)) {
      message(nullptr, MSG_INFO, LVL_VERBOSE, "Session bus: no name for the panel");
      bus.unregisterObject(MPRIS_PATH);
      return false;
    }
  }
  on_bus_ = true;
  last_sent_ = player_properties();
  return true;
}

bool PanelMpris::sequence_active() const { return panel_->ui.pauseButton->isEnabled(); }

bool PanelMpris::can_play() const { return panel_->ui.playList->count() > 0; }

bool PanelMpris::can_seek() const { return sequence_active() && length_us() > 0; }

QString PanelMpris::playback_status() const {
  if (!sequence_active()) return QStringLiteral("Stopped");
  return paused.load() ? QStringLiteral("Paused") : QStringLiteral("Playing");
}

QVariantMap PanelMpris::metadata() const {
  NowPlaying playing = now_playing();
  QVariantMap data;
  if (playing.path.empty()) {
    data["mpris:trackid"] = QVariant::fromValue(QDBusObjectPath(NO_TRACK));
    return data;
  }
  const QString path = QFile::decodeName(QByteArray::fromStdString(playing.path));
  data["mpris:trackid"] = QVariant::fromValue(track_id(playing.serial));
  data["xesam:title"] = QString::fromLocal8Bit(now_playing_title(playing).c_str());
  data["xesam:url"] = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString();
  if (playing.length_us > 0) data["mpris:length"] = qlonglong(playing.length_us);
  return data;
}

// What the player has made heard, as the time display counts it.
qlonglong PanelMpris::position_us() const {
  if (!sequence_active()) return 0;
  if (play_kind.load() == PLAY_MEDIA)
    return qlonglong(media_position()) * MICROSECONDS / MEDIA_UNITS_PER_SECOND;
  const uint32_t per_second = units_per_second.load();
  if (per_second == 0) return 0;
  return qlonglong(heard_units()) * MICROSECONDS / per_second;
}

double PanelMpris::volume() const { return panel_->volume(); }

namespace {
// The Repeat control's choices in its order (RepeatMode), as the protocol names them.
const char* const LOOP_STATUSES[] = {"None", "Track", "Playlist"};
}  // namespace

QString PanelMpris::loop_status() const {
  const int mode = panel_->repeat_mode();
  return QString::fromLatin1(LOOP_STATUSES[mode >= REPEAT_OFF && mode <= REPEAT_ALL ? mode : REPEAT_OFF]);
}

bool PanelMpris::shuffle() const { return panel_->ui.randomBox->isChecked(); }

QVariantMap PanelMpris::player_properties() const {
  const bool active = sequence_active();
  return {
      {"Volume", volume()},
      {"LoopStatus", loop_status()},
      {"Shuffle", shuffle()},
      {"PlaybackStatus", playback_status()},
      {"Metadata", metadata()},
      {"CanGoNext", active},
      {"CanGoPrevious", active},
      {"CanPlay", can_play()},
      {"CanPause", active},
      {"CanSeek", can_seek()},
  };
}

void PanelMpris::update() {
  if (!on_bus_) return;
  QVariantMap now = player_properties();
  QVariantMap changed;
  for (auto it = now.cbegin(); it != now.cend(); ++it)
    if (last_sent_.value(it.key()) != it.value()) changed.insert(it.key(), it.value());
  if (changed.isEmpty()) return;
  last_sent_ = now;
  QDBusMessage signal = QDBusMessage::createSignal(MPRIS_PATH, PROPERTIES_INTERFACE,
                                                   QStringLiteral("PropertiesChanged"));
  signal << QString::fromLatin1(PLAYER_INTERFACE) << changed << QStringList();
  QDBusConnection::sessionBus().send(signal);
}

// Through the jump path for a MIDI song, the media seek for a media file.
void PanelMpris::go_to(qlonglong position_us) {
  if (!can_seek()) return;
  position_us = std::clamp<qlonglong>(position_us, 0, length_us());
  queue_post(PQ_POSITION, intptr_t(position_us), 0);
  emit player_->Seeked(position_us);
}

// ---- org.mpris.MediaPlayer2 ----

MprisRootAdaptor::MprisRootAdaptor(PanelMpris* owner) : QDBusAbstractAdaptor(owner), owner_(owner) {}

// MIDI files, and the sound files the media player reads (tests/ui checks
// that each of these plays).
QStringList MprisRootAdaptor::supported_mime_types() const {
  return {"audio/midi",  "audio/x-midi",       "audio/wav",        "audio/x-wav", "audio/aiff",
          "audio/x-aiff", "audio/flac",        "audio/x-flac",     "audio/ogg",   "audio/x-vorbis+ogg",
          "audio/opus",  "audio/x-opus+ogg",   "audio/mpeg",       "audio/basic"};
}

void MprisRootAdaptor::Raise() {
  PanelWindow* panel = owner_->panel();
  panel->showNormal();
  panel->raise();
  panel->activateWindow();
}

// As the user closing the panel.
void MprisRootAdaptor::Quit() { owner_->panel()->close(); }

// ---- org.mpris.MediaPlayer2.Player ----

MprisPlayerAdaptor::MprisPlayerAdaptor(PanelMpris* owner)
    : QDBusAbstractAdaptor(owner), owner_(owner) {}

void MprisPlayerAdaptor::Next() {
  if (owner_->sequence_active()) owner_->panel()->ui.skipButton->click();
}

void MprisPlayerAdaptor::Previous() {
  if (owner_->sequence_active()) owner_->panel()->ui.prevButton->click();
}

void MprisPlayerAdaptor::Pause() {
  if (owner_->sequence_active() && !paused.load()) owner_->panel()->toggle_pause();
}

void MprisPlayerAdaptor::PlayPause() {
  if (owner_->sequence_active()) {
    owner_->panel()->toggle_pause();
  } else {
    Play();
  }
}

void MprisPlayerAdaptor::Stop() {
  if (owner_->sequence_active()) owner_->panel()->ui.stopButton->click();
}

// Resumes a paused sequence; with none, plays the selected entry, else the first.
void MprisPlayerAdaptor::Play() {
  PanelWindow* panel = owner_->panel();
  if (owner_->sequence_active()) {
    if (paused.load()) panel->toggle_pause();
    return;
  }
  QList<QListWidgetItem*> selected = panel->ui.playList->selectedItems();
  panel->play_entry_at(selected.isEmpty() ? 0 : panel->ui.playList->row(selected.first()));
}

void MprisPlayerAdaptor::set_volume(double factor) {
  if (std::isfinite(factor)) owner_->panel()->set_volume(factor);
}

// An unknown status is ignored.
void MprisPlayerAdaptor::set_loop_status(const QString& status) {
  for (int mode = REPEAT_OFF; mode <= REPEAT_ALL; ++mode)
    if (status == QLatin1String(LOOP_STATUSES[mode])) owner_->panel()->set_repeat_mode(mode);
}

// Random only counts with Auto Play: turning shuffle on turns both on.
void MprisPlayerAdaptor::set_shuffle(bool on) {
  Ui::PanelWindow& ui = owner_->panel()->ui;
  if (on) ui.autoPlayBox->setChecked(true);
  ui.randomBox->setChecked(on);
}

// Past the end goes on to the next entry, as the protocol asks.
void MprisPlayerAdaptor::Seek(qlonglong offset) {
  if (!owner_->can_seek()) return;
  const qlonglong target = owner_->position_us() + offset;
  if (target > length_us()) {
    Next();
    return;
  }
  owner_->go_to(target);
}

// Only for the track playing, and only within it.
void MprisPlayerAdaptor::SetPosition(const QDBusObjectPath& track, qlonglong position) {
  if (track != track_id(now_playing().serial) || position < 0 || position > length_us()) return;
  owner_->go_to(position);
}

// A local file is added to the list and played at once, also over a paused song.
void MprisPlayerAdaptor::OpenUri(const QString& uri) {
  QUrl url(uri);
  if (!url.isLocalFile()) return;
  PanelWindow* panel = owner_->panel();
  panel->add_entry(QFile::encodeName(url.toLocalFile()));
  panel->play_entry_at(panel->ui.playList->count() - 1);
}
