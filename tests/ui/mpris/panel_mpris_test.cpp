// The control panel on a private session bus (the program runs under
// dbus-run-session), driven and read end to end by the desktop's command-line
// controller and by plain bus messages; the test thread stands in for the player.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QListWidget>

#include <gtest/gtest.h>

#include "ui/panel_harness.h"
#include "base/settings.h"
#include "output/output.h"
#include "support/test_support.h"
#include "platform/media_player.h"
#include "ui/panel.h"
#include "ui/panel_mpris.h"

namespace {

using Clock = std::chrono::steady_clock;

const bool bus_kept = (keep_session_bus = true);

std::string playerctl(const std::string& arguments) {
  return output_of("playerctl -p quavelin " + arguments);
}

// A property of the panel's object read with a plain bus message.
std::string bus_property(const std::string& interface, const std::string& name) {
  return output_of("dbus-send --session --print-reply --dest=" + std::string(MPRIS_SERVICE) + " " +
                   MPRIS_PATH + " org.freedesktop.DBus.Properties.Get string:" + interface +
                   " string:" + name);
}

// A command that prints a line at each change, read as it runs; each line is
// stamped with the time it arrived.
class FollowedCommand {
 public:
  explicit FollowedCommand(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
  }
  ~FollowedCommand() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  // Waits up to 5 s for a line equal to text after the first `after` lines;
  // the time it arrived, or nullopt.
  std::optional<Clock::time_point> wait_for(const std::string& text, size_t after = 0) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> found;
    arrived_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (size_t i = after; i < lines_.size(); ++i)
        if (lines_[i].first == text) found = lines_[i].second;
      return found.has_value();
    });
    return found;
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buffer[512];
    ssize_t length;
    while ((length = read(fd, buffer, sizeof buffer)) > 0) {
      pending.append(buffer, size_t(length));
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(pending.substr(0, end), Clock::now());
        arrived_.notify_all();
      }
    }
    close(fd);
  }
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::pair<std::string, Clock::time_point>> lines_;  // guarded by mutex_
};

class PanelMprisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    start_shared_panel();
    reset_shared_panel();
    char a[] = "/songs/a.mid", b[] = "/songs/b.flac";
    char* names[] = {a, b};
    panel_view->append_entries(2, names);
    settle();
  }
  void TearDown() override {
    play_kind.store(PLAY_IDLE);
    set_now_playing(nullptr);
    reset_shared_panel();
    on_window([] { panel_window->player_state_changed(); });
  }
  // As the player does when a media file starts: the transport, what plays.
  static void start_song(const char* path, int64_t length_us) {
    panel_view->enable_transport(1);
    play_kind.store(PLAY_MEDIA);
    set_now_playing(path);
    set_now_playing_length(length_us);
    panel_view->now_playing_changed();
    settle();
  }
};

struct ControlCase {
  const char* command;
  int32_t id;
  intptr_t first;
};

TEST_F(PanelMprisTest, TheControllerSeesThePanelByItsName) {
  EXPECT_EQ(output_of("playerctl -l"), "quavelin");
  EXPECT_NE(bus_property("org.mpris.MediaPlayer2", "Identity").find("\"Quavelin\""), std::string::npos);
  EXPECT_NE(bus_property("org.mpris.MediaPlayer2", "DesktopEntry").find("\"quavelin\""),
            std::string::npos);
  EXPECT_NE(bus_property("org.mpris.MediaPlayer2", "SupportedMimeTypes").find("\"audio/midi\""),
            std::string::npos);
}

// With nothing playing Play (and PlayPause) is the Play button: the selected
// entry, else the first. Pause, Stop, Next and Previous do nothing then.
TEST_F(PanelMprisTest, PlayWithNothingPlayingPlaysTheSelectedEntryElseTheFirst) {
  for (const char* command : {"pause", "stop", "next", "previous"}) playerctl(command);
  EXPECT_TRUE(take_queued().empty());
  EXPECT_EQ(playerctl("status"), "Stopped");

  playerctl("play-pause");
  std::vector<QueueMessage> queued = take_queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].id, PQ_PLAY);
  EXPECT_EQ(queued[0].second, 0);

  on_window([] { panel_window->ui.playList->setCurrentRow(1); });
  playerctl("play");
  queued = take_queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].id, PQ_PLAY);
  EXPECT_EQ(queued[0].second, 1);
}

// While a sequence plays every request is the one its button posts.
TEST_F(PanelMprisTest, RequestsWhilePlayingPostWhatTheButtonsPost) {
  start_song("/songs/b.flac", 90000000);
  const ControlCase cases[] = {
      {"play-pause", PQ_PAUSE, 0}, {"play-pause", PQ_RESUME, 0}, {"pause", PQ_PAUSE, 0},
      {"play", PQ_RESUME, 0},      {"next", PQ_SKIP, 0},         {"previous", PQ_PREVIOUS, 0},
      {"stop", PQ_STOP, 0},        {"position 12.5", PQ_POSITION, 12500000},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.command);
    playerctl(c.command);
    std::vector<QueueMessage> queued = take_queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].id, c.id);
    EXPECT_EQ(queued[0].first, c.first);
  }
}

TEST_F(PanelMprisTest, SeeksAreRelativeToWhatWasHeardAndStayInTheSong) {
  start_song("/songs/a.mid", 60000000);
  play_kind.store(PLAY_MIDI);
  units_per_second.store(176400);
  mark_heard_units(176400 * 10);  // 10 s heard
  // The controller adds the time since it read the position while playing.
  EXPECT_NEAR(std::stod("0" + playerctl("position")), 10.0, 0.1);
  const ControlCase cases[] = {
      {"position 5+", PQ_POSITION, 15000000},
      {"position 12-", PQ_POSITION, 0},
      {"position 55+", PQ_SKIP, 0},  // past the end: the next entry
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.command);
    playerctl(c.command);
    std::vector<QueueMessage> queued = take_queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].id, c.id);
    EXPECT_EQ(queued[0].first, c.first);
  }
}

TEST_F(PanelMprisTest, PositionsForAnotherTrackOrOutsideTheSongAreIgnored) {
  start_song("/songs/a.mid", 60000000);
  const std::string call = std::string("dbus-send --session --print-reply --dest=") + MPRIS_SERVICE +
                           " " + MPRIS_PATH + " org.mpris.MediaPlayer2.Player.SetPosition ";
  output_of(call + "objpath:/org/quavelin/track/999999 int64:1000000");
  const std::string track = playerctl("metadata mpris:trackid");
  output_of(call + "objpath:" + track + " int64:61000000");
  output_of(call + "objpath:" + track + " int64:-1");
  EXPECT_TRUE(take_queued().empty());
  output_of(call + "objpath:" + track + " int64:30000000");
  std::vector<QueueMessage> queued = take_queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].first, 30000000);
}

// The title is the song's first text or track name, else the file name.
TEST_F(PanelMprisTest, MetadataNamesTheSongPlaying) {
  start_song("/songs/b.flac", 90500000);
  EXPECT_EQ(playerctl("metadata --format '{{xesam:title}}|{{xesam:url}}|{{mpris:length}}'"),
            "b.flac|file:///songs/b.flac|90500000");
  set_now_playing("/songs/a.mid");
  set_now_playing_title("Maple Leaf Rag");
  set_now_playing_length(148000000);
  panel_view->now_playing_changed();
  settle();
  EXPECT_EQ(playerctl("metadata --format '{{xesam:title}}|{{xesam:url}}|{{mpris:length}}'"),
            "Maple Leaf Rag|file:///songs/a.mid|148000000");
  EXPECT_EQ(playerctl("status"), "Playing");
}

// Every change reaches a follower of the properties within 200 ms.
TEST_F(PanelMprisTest, ChangesAreSignalledWithin200Milliseconds) {
  FollowedCommand follow({"playerctl", "-p", "quavelin", "--follow", "metadata", "--format",
                          "{{status}} {{xesam:title}}"});
  // The follower prints what it finds first once it is connected.
  ASSERT_TRUE(follow.wait_for("Stopped ")) << "the follower never started";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  struct Change {
    const char* what;
    void (*make)();
    const char* line;
  };
  const Change changes[] = {
      {"a song starts", [] { start_song("/songs/b.flac", 90000000); }, "Playing b.flac"},
      {"pause", [] { on_window([] { panel_window->toggle_pause(); }); }, "Paused b.flac"},
      {"resume", [] { on_window([] { panel_window->toggle_pause(); }); }, "Playing b.flac"},
      {"the sequence ends",
       [] {
         set_now_playing(nullptr);
         panel_view->now_playing_changed();
         panel_view->enable_transport(0);
       },
       "Stopped "},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    const size_t before = follow.count();
    const Clock::time_point made = Clock::now();
    c.make();
    std::optional<Clock::time_point> heard = follow.wait_for(c.line, before);
    ASSERT_TRUE(heard.has_value());
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(*heard - made);
    EXPECT_LT(delay.count(), 200);
    take_queued();
  }
}

// The volume is the panel's slider: 1.0 the default amplification, within
// what the engine takes; the slider and the desktop show the same.
TEST_F(PanelMprisTest, VolumeIsTheSliderAsAFactorOfTheDefaultAmplification) {
  EXPECT_EQ(playerctl("volume"), "1.000000");
  playerctl("volume 1.5");
  settle();
  int slider = 0;
  on_window([&] { slider = panel_window->ui.volumeSlider->value(); });
  EXPECT_EQ(slider, volume_position_of(105));
  EXPECT_EQ(wanted_amplification.load(), 105);
  on_window([] { panel_window->ui.volumeSlider->setValue(volume_position_of(35)); });
  EXPECT_EQ(playerctl("volume"), "0.500000");
  playerctl("volume 40");
  settle();
  EXPECT_EQ(wanted_amplification.load(), MAX_AMPLIFICATION);
}

// LoopStatus is the Repeat control and Shuffle the Random switch, both ways.
TEST_F(PanelMprisTest, LoopStatusIsRepeatAndShuffleIsRandom) {
  EXPECT_EQ(playerctl("loop"), "None");
  EXPECT_EQ(playerctl("shuffle"), "Off");
  const std::pair<const char*, int> loops[] = {{"Track", REPEAT_ONE}, {"Playlist", REPEAT_ALL},
                                               {"None", REPEAT_OFF}};
  for (const auto& [status, mode] : loops) {
    SCOPED_TRACE(status);
    playerctl(std::string("loop ") + status);
    settle();
    int shown = -1;
    on_window([&] { shown = panel_window->repeat_mode(); });
    EXPECT_EQ(shown, mode);
    on_window([&] { panel_window->set_repeat_mode(mode); });
    EXPECT_EQ(playerctl("loop"), status);
  }
  playerctl("shuffle On");
  settle();
  bool random = false, auto_play = false;
  on_window([&] {
    random = panel_window->ui.randomBox->isChecked();
    auto_play = panel_window->ui.autoPlayBox->isChecked();
  });
  EXPECT_TRUE(random);
  EXPECT_TRUE(auto_play) << "Random only counts with Auto Play";
  on_window([] { panel_window->ui.randomBox->setChecked(false); });
  EXPECT_EQ(playerctl("shuffle"), "Off");
}

TEST_F(PanelMprisTest, SupportedMimeTypesAreMidiAndTheSoundFilesThatPlay) {
  const std::string reply = bus_property("org.mpris.MediaPlayer2", "SupportedMimeTypes");
  for (const char* type : {"audio/midi", "audio/x-midi", "audio/wav", "audio/aiff", "audio/flac",
                           "audio/ogg", "audio/x-vorbis+ogg", "audio/x-opus+ogg", "audio/mpeg",
                           "audio/basic"})
    EXPECT_NE(reply.find(std::string("\"") + type + "\""), std::string::npos) << type;
  for (const char* type : {"video/", "audio/x-ms-wma", "audio/aac", "audio/mp4"})
    EXPECT_EQ(reply.find(type), std::string::npos) << type;
}

// A MIDI song paused by the user holds the player: Next and an opened file
// let it go, so that the player takes them.
TEST_F(PanelMprisTest, NextAndOpenUriOverAPausedSongPlay) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/new.mid", "");
  const std::pair<std::string, int32_t> requests[] = {{"next", PQ_SKIP},
                                                      {"open file://" + dir + "/new.mid", PQ_PLAY}};
  for (const auto& [command, id] : requests) {
    SCOPED_TRACE(command);
    start_song("/songs/a.mid", 60000000);
    play_kind.store(PLAY_MIDI);
    on_window([] { panel_window->toggle_pause(); });
    EXPECT_EQ(playerctl("status"), "Paused");
    std::future<void> player = std::async(std::launch::async, [] {
      static int32_t block[2 * 64] = {};
      write_to_output(shared_panel_output(), block, 64);
    });
    playerctl(command);
    const bool went_on = player.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    resume_output(shared_panel_output());
    player.wait();
    EXPECT_TRUE(went_on) << "the pause still holds the player";
    std::vector<QueueMessage> queued = take_queued();
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued.back().id, id);
    EXPECT_EQ(paused.load(), 0);
    if (id == PQ_PLAY) {
      int rows = 0;
      on_window([&] { rows = panel_window->ui.playList->count(); });
      EXPECT_EQ(queued.back().second, rows - 1) << "the opened file, added at the end";
    }
    panel_view->enable_transport(0);
  }
}

}  // namespace
