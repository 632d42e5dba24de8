// The window thread's life in a process of its own: the start-up logo, the
// exit handshake with the player, the end of a player that never stops, and
// a machine with no display.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <QCoreApplication>

#include <gmock/gmock.h>

#include "panel_harness.h"
#include "support/sound_check.h"
#include "support/test_support.h"
#include "output/output.h"
#include "platform/platform.h"
#include "ui/panel_sync.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class PanelLifeTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Starts a window thread as start does and reports how long the wait took.
double start_window(std::thread& thread) {
  reset_panel_state();
  if (!panel_event.load()) panel_event = event_create(0);
  panel_gate_reset();
  auto begin = Clock::now();
  thread = std::thread(window_thread_main);
  if (!panel_gate_wait(30000)) {
    std::fprintf(stderr, "the panel never opened\n");
    std::_Exit(2);
  }
  return seconds_since(begin);
}

// The player's side of the exit: read up to PQ_QUIT, then post the event.
void finish_as_player(std::thread& thread) {
  QueueMessage message;
  while (queue_read(&message) == 0 && message.id != PQ_QUIT) {
  }
  panel_gate_post();
  if (!release_window_thread(thread)) std::_Exit(8);
}

void close_panel() {
  run_on_window([] { panel_window->close(); });
}

// Logo time, and how long start may wait for it.
struct LogoCase {
  int logo_time;
  double least;
  double most;
};

TEST_F(PanelLifeTest, StartWaitsForTheLogoToCloseItself) {
  const LogoCase cases[] = {{0, 0.0, 1.5}, {3000, 3.0, 5.0}};
  for (const LogoCase& c : cases) {
    SCOPED_TRACE(c.logo_time);
    EXPECT_EXIT(
        {
          prepare_panel_environment(c.logo_time);
          std::thread thread;
          double waited = start_window(thread);
          std::fprintf(stderr, "logo %d: start waited %.2f s\n", c.logo_time, waited);
          close_panel();
          finish_as_player(thread);
          std::_Exit(waited >= c.least && waited <= c.most ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "start waited");
  }
}

// The user closes the panel, or the player asks for it to close (stop while
// it is still open).
TEST_F(PanelLifeTest, ClosingThePanelPostsQuitAndEndsOnceThePlayerStops) {
  for (bool by_player : {false, true}) {
    SCOPED_TRACE(by_player ? "closed by the player" : "closed by the user");
    EXPECT_EXIT(
        {
          prepare_panel_environment();
          std::thread thread;
          start_window(thread);
          if (by_player) {
            panel_view->close_panel();
          } else {
            close_panel();
          }
          QueueMessage message{};
          if (queue_read(&message) != 0 || message.id != PQ_QUIT) std::_Exit(3);
          if (run_on_window([] {})) std::_Exit(4);  // no more calls after the loop
          panel_view->set_file_name("late");        // a late view request returns at once
          if (panel_gate_wait(0)) std::_Exit(5);    // the event was reset for the handshake
          panel_gate_post();
          if (!release_window_thread(thread)) std::_Exit(6);
          std::fprintf(stderr, "window thread done\n");
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "window thread done");
  }
}

TEST_F(PanelLifeTest, APlayerThatNeverStopsIsEndedAfterTenSeconds) {
  auto begin = Clock::now();
  EXPECT_EXIT(
      {
        prepare_panel_environment();
        std::thread thread;
        start_window(thread);
        close_panel();
        std::this_thread::sleep_for(std::chrono::seconds(30));  // blocked in a pause
        std::_Exit(6);
      },
      ::testing::ExitedWithCode(0), "");
  double waited = seconds_since(begin);
  EXPECT_GE(waited, EXIT_WAIT_MS / 1000.0);
  EXPECT_LT(waited, EXIT_WAIT_MS / 1000.0 + 8.0);
}

// A fatal error on a thread other than the player's ends the process with
// the panel still open: Qt is finished on its thread first (while it paints),
// the status is kept.
TEST_F(PanelLifeTest, EndingTheProcessWithThePanelOpenKeepsTheStatus) {
  EXPECT_EXIT(
      {
        prepare_panel_environment();
        std::thread thread;
        start_window(thread);
        thread.detach();
        post_to_window([] { panel_window->repaint(); });
        panel_view->finish_before_exit();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), ::testing::Not(::testing::HasSubstr("QObject")));
}

TEST_F(PanelLifeTest, WithoutADisplayTheWindowThreadEndsWithoutAPanel) {
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("QT_QPA_PLATFORM");
        reset_panel_state();
        panel_event = event_create(0);
        std::thread thread(window_thread_main);
        bool posted = panel_gate_wait(5000);
        thread.join();
        std::fprintf(stderr, "posted %d, no display %d\n", posted, no_display.load());
        std::_Exit(posted && panel_view == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^posted 1, no display 1\n$");
}

}  // namespace

namespace {

// Runs the program with no display named in its environment.
RunResult run_without_display(const std::vector<std::string>& args, const std::string& dir) {
  std::string saved[3];
  const char* names[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  for (int i = 0; i < 3; ++i) {
    const char* value = std::getenv(names[i]);
    saved[i] = value ? value : "";
    unsetenv(names[i]);
  }
  RunResult result = run_quavelin(args, dir);
  for (int i = 0; i < 3; ++i) {
    if (!saved[i].empty()) setenv(names[i], saved[i].c_str(), 1);
  }
  return result;
}

// The panel asked for with no display: the terminal is named, start fails, and
// the program ends with the interface's status instead of the toolkit's abort.
TEST(PanelProgramTest, WithoutADisplayAnExplicitPanelEndsWithStatus3) {
  std::string dir = make_temp_dir();
  write_file(dir + "/quavelin.cfg", "");
  RunResult result = run_without_display({"-ip", "song.mid"}, dir);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "No display found, -id plays in the terminal\n"
                        "Couldn't open Qt control panel\n");
}

// The default interface for the sound device with no display (over ssh, in a
// script) plays in the terminal instead, and says so once; a render to a file
// plays there from the start, display or not.
TEST(PanelProgramTest, WithoutADisplayTheDefaultInterfacePlaysInTheTerminal) {
  std::string dir = make_temp_dir();
  write_file(dir + "/song.mid", read_file(std::string(QUAVELIN_TEST_DATA) + "/smf_c_major_scale.mid"));
  // From the data folder: its configuration and patch set give the song its piano.
  const std::string data = std::string(QUAVELIN_SOURCE_DIR) + "/data";
  RunResult device = run_without_display({"-Od", "-o", "no_such_device", dir + "/song.mid"}, data);
  EXPECT_EQ(device.status, 2) << device.err;  // no such device: but the terminal was chosen first
  EXPECT_TRUE(device.out.starts_with("No display found, playing in the terminal\n")) << device.out;

  RunResult file = run_without_display({"-Ow", "-o", dir + "/out.wav", dir + "/song.mid"}, data);
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(file.out.find("No display found"), std::string::npos) << file.out;
  EXPECT_NE(file.out.find("\nPlaying " + dir + "/song.mid\n"), std::string::npos) << file.out;
  EXPECT_GT(read_file(dir + "/out.wav").size(), 44u);
}

// A stop signal while the panel waits for its user closes the panel as the
// user would; the output is closed and the status tells the signal.
TEST(PanelProgramTest, AStopSignalClosesAnIdlePanel) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/quavelin.cfg", "");
  write_file(dir + "/song.mid", "");
  for (int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(number);
    std::filesystem::remove(dir + "/out.wav");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const pid_t child = start_quavelin({"-ip", "-Ow", "-o", "out.wav", "song.mid"}, dir);
    ASSERT_GT(child, 0);
    // The header is written as the output opens, just before the handlers are set.
    ASSERT_TRUE(wait_for_size(dir + "/out.wav", 43, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(child, number);
    EXPECT_EQ(wait_status(child), 128 + number);  // an exit, not a death by the signal
    const std::string wave = read_file(dir + "/out.wav");
    ASSERT_EQ(wave.size(), 44u);
    EXPECT_EQ(wave.substr(4, 4), std::string("\x24\0\0\0", 4));  // RIFF size: an empty data chunk
  }
}

}  // namespace

namespace {

// A private X server on a display number of its own, ended on demand. The
// number is one no server holds (no lock file), from the process id up; the
// server is up once its socket exists.
class XServer {
 public:
  XServer() {
    for (int n = 100 + int(getpid() % 800), tries = 0; tries < 50; n++, tries++) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (std::filesystem::exists(lock)) continue;
      const std::string name = ":" + std::to_string(n);
      pid_ = spawn_program({"Xvfb", name, "-nolisten", "tcp", "-screen", "0", "640x480x24"});
      if (pid_ <= 0) return;
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      for (int i = 0; i < 200; i++) {
        if (std::filesystem::exists(socket)) {
          display_ = name;
          return;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;  // it could not take the number
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      end();
    }
  }
  ~XServer() { end(); }
  const std::string& display() const { return display_; }
  void end() {
    if (pid_ <= 0) return;
    end_program(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// While it lives, programs started get the server's display and keep their
// settings in dir, not in the user's; what the environment held comes back.
class OnDisplay {
 public:
  OnDisplay(const XServer& server, const std::string& dir) {
    for (size_t i = 0; i < std::size(names_); i++) {
      const char* value = std::getenv(names_[i]);
      saved_[i] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    setenv("DISPLAY", server.display().c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    unsetenv("QT_QPA_PLATFORM");
  }
  ~OnDisplay() {
    for (size_t i = 0; i < std::size(names_); i++) {
      if (saved_[i])
        setenv(names_[i], saved_[i]->c_str(), 1);
      else
        unsetenv(names_[i]);
    }
  }

 private:
  static constexpr const char* names_[] = {"DISPLAY", "XDG_CONFIG_HOME", "QT_QPA_PLATFORM"};
  std::optional<std::string> saved_[std::size(names_)];
};

// The display goes away under an open panel (Qt then ends the process from
// the window thread), alone or together with a stop signal: the program ends
// as when its panel closes, with the status of the signal if one came, and
// never hangs on what the ending thread tears down.
TEST(PanelProgramTest, LosingTheDisplayEndsTheProgramAsClosingThePanelWould) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/quavelin.cfg", "");
  write_file(dir + "/song.mid", "");
  for (int number : {0, SIGINT}) {
    SCOPED_TRACE(number);
    XServer server;
    if (server.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    std::filesystem::remove(dir + "/out.wav");
    pid_t child;
    {
      OnDisplay on(server, dir);
      child = start_quavelin({"-ip", "-Ow", "-o", "out.wav", "song.mid"}, dir);
    }
    ASSERT_GT(child, 0);
    if (!wait_for_size(dir + "/out.wav", 43, std::chrono::seconds(30))) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      FAIL() << "the program did not open its output on " << server.display();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the panel is up
    if (number != 0) kill(child, number);  // the stop closes the panel while the display goes
    server.end();
    const int status = exit_status_within(child, std::chrono::seconds(8));
    if (status == -1) FAIL() << "the program hung";
    EXPECT_EQ(status, number == 0 ? 0 : 128 + number);
    EXPECT_EQ(read_file(dir + "/out.wav").size(), 44u);  // closed with its header's sizes
  }
}

// Windows named exactly "Quavelin" on the display (the panel, and a message
// box over it), as xdotool finds them.
int quavelin_windows(const std::string& display) {
  const std::string command = "DISPLAY=" + display + " xdotool search --name '^Quavelin$' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  int count = 0;
  char line[64];
  while (std::fgets(line, sizeof line, pipe)) count++;
  pclose(pipe);
  return count;
}

// Started from the desktop, the program shows why the sound device did not
// open in a message box over the panel; once its user presses OK (Return) the
// program ends with the output's status.
TEST(PanelProgramTest, ADeviceThatFailsToOpenIsShownAndTheOkEndsWithStatus2) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/quavelin.cfg", "");
  XServer server;
  if (server.display().empty()) GTEST_SKIP() << "Xvfb did not start";
  pid_t window_manager, child;
  {
    OnDisplay on(server, dir);
    window_manager = spawn_program({"openbox"});  // gives the box the focus
    child = start_quavelin({"-ip", "-Od", "-o", "no_such_device", "song.mid"}, dir);
  }
  ASSERT_GT(child, 0);
  bool shown = false;
  for (int i = 0; i < 200 && !shown; i++) {
    shown = quavelin_windows(server.display()) >= 2;
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int status = -1;
  if (shown) {
    // Pressed again until the program ends: on a loaded machine the box may
    // get the focus only after the first press, which the panel under the
    // modal box ignores.
    const std::string press = "DISPLAY=" + server.display() + " xdotool key Return";
    int raw = 0;
    pid_t ended = 0;
    for (int i = 0; i < 20 && ended != child; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(std::system(press.c_str()), 0);
      ended = waitpid(child, &raw, WNOHANG);
    }
    if (ended == child) {
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    } else {
      status = exit_status_within(child, std::chrono::seconds(5));
    }
  }
  if (status == -1) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  end_program(window_manager);
  ASSERT_TRUE(shown) << "no message box over the panel";
  EXPECT_EQ(status, 2);
}

}  // namespace
