// The control panel on the session bus as a desktop media player: the two
// interfaces of the media player protocol, so that media keys, the desktop's
// media widget and command-line controllers can drive and read it.
//
// Threads: everything here lives on the window thread. The bus delivers calls
// to it there; every request it makes goes to the player through the player
// queue, as the panel's buttons do.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusObjectPath>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

class PanelWindow;
class MprisPlayerAdaptor;

constexpr const char* MPRIS_SERVICE = "org.mpris.MediaPlayer2.quavelin";
constexpr const char* MPRIS_PATH = "/org/mpris/MediaPlayer2";

// The object the two interfaces are exported from; the panel owns it.
class PanelMpris : public QObject {
  Q_OBJECT

 public:
  explicit PanelMpris(PanelWindow* panel);
  // Puts the panel on the session bus; false (after a -v line) without one.
  bool connect_bus();
  const QString& service() const { return service_; }
  PanelWindow* panel() const { return panel_; }

  // The player's properties now, as the bus shows them.
  QString playback_status() const;
  QVariantMap metadata() const;
  qlonglong position_us() const;
  bool sequence_active() const;  // a sequence plays (the transport is enabled)
  bool can_play() const;
  bool can_seek() const;
  double volume() const;          // the panel's volume slider: 1.0 the default amplification
  QString loop_status() const;    // the Repeat control: None, Track or Playlist
  bool shuffle() const;           // the Random switch

  // Sends PropertiesChanged for every property that differs from what was last
  // sent; cheap when nothing changed. Called wherever the panel's state moves.
  void update();
  // Asks the player for a position (microseconds) and tells the bus.
  void go_to(qlonglong position_us);

 private:
  QVariantMap player_properties() const;

  PanelWindow* panel_;
  MprisPlayerAdaptor* player_;
  QString service_;
  QVariantMap last_sent_;
  bool on_bus_ = false;
};

// org.mpris.MediaPlayer2: who the player is, Raise and Quit.
class MprisRootAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
  Q_PROPERTY(bool CanQuit READ can_quit)
  Q_PROPERTY(bool CanRaise READ can_raise)
  Q_PROPERTY(bool HasTrackList READ has_track_list)
  Q_PROPERTY(QString Identity READ identity)
  Q_PROPERTY(QString DesktopEntry READ desktop_entry)
  Q_PROPERTY(QStringList SupportedUriSchemes READ supported_uri_schemes)
  Q_PROPERTY(QStringList SupportedMimeTypes READ supported_mime_types)

 public:
  explicit MprisRootAdaptor(PanelMpris* owner);
  bool can_quit() const { return true; }
  bool can_raise() const { return true; }
  bool has_track_list() const { return false; }
  QString identity() const { return QStringLiteral("Quavelin"); }
  QString desktop_entry() const { return QStringLiteral("quavelin"); }
  QStringList supported_uri_schemes() const { return {QStringLiteral("file")}; }
  QStringList supported_mime_types() const;

 public slots:
  void Raise();
  void Quit();

 private:
  PanelMpris* owner_;
};

// org.mpris.MediaPlayer2.Player: the transport, what plays, where it is.
class MprisPlayerAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
  Q_PROPERTY(QString PlaybackStatus READ playback_status)
  Q_PROPERTY(double Rate READ rate)
  Q_PROPERTY(double MinimumRate READ rate)
  Q_PROPERTY(double MaximumRate READ rate)
  Q_PROPERTY(double Volume READ volume WRITE set_volume)
  Q_PROPERTY(QString LoopStatus READ loop_status WRITE set_loop_status)
  Q_PROPERTY(bool Shuffle READ shuffle WRITE set_shuffle)
  Q_PROPERTY(QVariantMap Metadata READ metadata)
  Q_PROPERTY(qlonglong Position READ position)
  Q_PROPERTY(bool CanGoNext READ sequence_active)
  Q_PROPERTY(bool CanGoPrevious READ sequence_active)
  Q_PROPERTY(bool CanPlay READ can_play)
  Q_PROPERTY(bool CanPause READ sequence_active)
  Q_PROPERTY(bool CanSeek READ can_seek)
  Q_PROPERTY(bool CanControl READ can_control)

 public:
  explicit MprisPlayerAdaptor(PanelMpris* owner);
  QString playback_status() const { return owner_->playback_status(); }
  double rate() const { return 1.0; }
  double volume() const { return owner_->volume(); }
  void set_volume(double factor);
  QString loop_status() const { return owner_->loop_status(); }
  void set_loop_status(const QString& status);
  bool shuffle() const { return owner_->shuffle(); }
  void set_shuffle(bool on);
  QVariantMap metadata() const { return owner_->metadata(); }
  qlonglong position() const { return owner_->position_us(); }
  bool sequence_active() const { return owner_->sequence_active(); }
  bool can_play() const { return owner_->can_play(); }
  bool can_seek() const { return owner_->can_seek(); }
  bool can_control() const { return true; }

 public slots:
  void Next();
  void Previous();
  void Pause();
  void PlayPause();
  void Stop();
  void Play();
  void Seek(qlonglong offset);
  void SetPosition(const QDBusObjectPath& track, qlonglong position);
  void OpenUri(const QString& uri);

 signals:
  void Seeked(qlonglong position);

 private:
  PanelMpris* owner_;
};
