// The program itself with its panel on the private session bus and the test
// sound server: a song played and paused through the desktop's requests, then
// a stop signal, which must end the program at once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/sound_check.h"
#include "support/test_support.h"
#include "ui/panel_mpris.h"
#include "ui/panel_window.h"

namespace {

using namespace std::chrono_literals;

std::string command_output(const std::string& command) {
  std::string text;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return text;
  char buffer[4096];
  size_t length;
  while ((length = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, length);
  pclose(pipe);
  return text;
}

// The bus name the program's panel took: its own instance name when this
// test program's panel already holds the plain one.
std::string program_service(pid_t child) {
  const std::string plain = MPRIS_SERVICE;
  const std::string instance = plain + ".instance" + std::to_string(child);
  for (int tries = 0; tries < 150; ++tries) {
    const std::string names = command_output(
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.ListNames");
    if (names.find('"' + instance + '"') != std::string::npos) return instance;
    if (!panel_window && names.find('"' + plain + '"') != std::string::npos) return plain;
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

void send(const std::string& service, const std::string& method) {
  command_output("dbus-send --session --print-reply --dest=" + service + " " + MPRIS_PATH +
                 " org.mpris.MediaPlayer2.Player." + method);
}

// Waits (at most 10 s) until the panel reports the status.
bool reaches_status(const std::string& service, const std::string& status) {
  for (int tries = 0; tries < 100; ++tries) {
    const std::string reply = command_output(
        "dbus-send --session --print-reply --dest=" + service + " " + MPRIS_PATH +
        " org.freedesktop.DBus.Properties.Get string:org.mpris.MediaPlayer2.Player "
        "string:PlaybackStatus");
    if (reply.find('"' + status + '"') != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The exit status once the child ends within the limit (minus the signal that
// killed it), else -1 with the child killed.
int exit_status_within(pid_t child, std::chrono::milliseconds limit) {
  const auto begin = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - begin < limit) {
    int raw = 0;
    if (waitpid(child, &raw, WNOHANG) == child) return WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    std::this_thread::sleep_for(20ms);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

TEST(PanelProgramSignalTest, AStopSignalEndsAPausedSongAtOnce) {
  const std::string data = patch_set_dir();
  if (data.empty()) GTEST_SKIP() << "data/quavelin.cfg or data/freepats missing";
  if (test_sink().empty()) GTEST_SKIP() << "no test sound server (scripts/test starts one)";
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    const std::string config = make_temp_dir();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);  // the list is kept there, not in the user's
    const pid_t child = start_quavelin({"-ip", "joplin_maple_leaf_rag.mid"}, data);
    ASSERT_GT(child, 0);
    const std::string service = program_service(child);
    if (service.empty()) {
      exit_status_within(child, 0ms);
      FAIL() << "the panel never reached the bus";
    }
    send(service, "Play");
    EXPECT_TRUE(reaches_status(service, "Playing"));
    std::this_thread::sleep_for(1s);
    send(service, "Pause");
    EXPECT_TRUE(reaches_status(service, "Paused"));
    std::this_thread::sleep_for(500ms);
    kill(child, number);
    EXPECT_EQ(exit_status_within(child, 3s), 128 + number) << "the paused program did not end";
  }
}

}  // namespace
