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

#include "ui/panel_harness.h"
#include "support/sound_check.h"
#include "support/test_support.h"
#include "ui/panel_mpris.h"
#include "ui/panel_window.h"

namespace {

using namespace std::chrono_literals;

// The bus name the program's panel took: its own instance name when this
// test program's panel already holds the plain one.
std::string program_service(pid_t child) {
  const std::string plain = MPRIS_SERVICE;
  const std::string instance = plain + ".instance" + std::to_string(child);
  for (int tries = 0; tries < 150; ++tries) {
    const std::string names = output_of(
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.ListNames");
    if (names.find('"' + instance + '"') != std::string::npos) return instance;
    if (!panel_window && names.find('"' + plain + '"') != std::string::npos) return plain;
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

void send(const std::string& service, const std::string& method) {
  output_of("dbus-send --session --print-reply --dest=" + service + " " + MPRIS_PATH +
                 " org.mpris.MediaPlayer2.Player." + method);
}

// Waits (at most 10 s) until the panel reports the status.
bool reaches_status(const std::string& service, const std::string& status) {
  for (int tries = 0; tries < 100; ++tries) {
    const std::string reply = output_of(
        "dbus-send --session --print-reply --dest=" + service + " " + MPRIS_PATH +
        " org.freedesktop.DBus.Properties.Get string:org.mpris.MediaPlayer2.Player "
        "string:PlaybackStatus");
    if (reply.find('"' + status + '"') != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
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
