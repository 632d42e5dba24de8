// The control panel tests' window thread, their environment and helpers.
#include "panel_harness.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <QApplication>
#include <QListWidget>

#include <gtest/gtest.h>

#include "base/settings.h"
#include "engine/synth.h"
#include "ui/ui_internal.h"
#include "support/test_support.h"
#include "output/output.h"
#include "platform/platform.h"
#include "ui/panel_sync.h"

namespace {

std::thread window_thread;

// Ends the shared window thread as a player would: read PQ_QUIT, post the event.
class PanelEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!window_thread.joinable()) return;
    post_to_window([] { QCoreApplication::quit(); });
    QueueMessage message;
    while (queue_read(&message) == 0 && message.id != PQ_QUIT) {
    }
    panel_gate_post();
    release_window_thread(window_thread);
  }
};
const auto* environment = ::testing::AddGlobalTestEnvironment(new PanelEnvironment);

}  // namespace

bool release_window_thread(std::thread& thread) {
  for (int waited = 0; !window_thread_parked.load(); waited += 10) {
    if (waited > 20000) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  thread.detach();
  return true;
}

bool keep_session_bus = false;

void prepare_panel_environment(int logo_time) {
  std::string dir = make_temp_dir();
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // A test panel never meets the desktop's bus; the bus tests run on a private one.
  if (!keep_session_bus) unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  std::string runtime = dir + "/runtime";
  mkdir(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  if (logo_time == 0) return;
  mkdir((dir + "/config").c_str(), 0700);
  mkdir((dir + "/config/quavelin").c_str(), 0700);
  write_file(dir + "/config/quavelin/quavelin.conf",
             "[General]\nLogoDisplayTime=" + std::to_string(logo_time) + "\n");
}

namespace {
// The synthesizer the shared panel shows, made with the panel and kept while
// the test program runs, as the program's is.
Synth* shared_synth() {
  static Synth* synth = new_synth(&memory_output);
  return synth;
}
}  // namespace

OutputState& shared_panel_output() { return *synth_output_of(shared_synth()); }

void start_shared_panel() {
  if (window_thread.joinable()) return;
  prepare_panel_environment();
  if (!panel_event.load()) panel_event = event_create(0);
  panel_gate_reset();
  window_thread = std::thread(window_thread_main);
  ASSERT_TRUE(panel_gate_wait(20000)) << "the panel never opened";
}

void on_window(const std::function<void()>& work) {
  ASSERT_TRUE(run_on_window(work)) << "the window thread has ended";
}

void settle(int ms) {
  on_window([] { QCoreApplication::processEvents(); });
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  on_window([] { QCoreApplication::processEvents(); });
}

std::vector<QueueMessage> take_queued() {
  std::vector<QueueMessage> messages;
  QueueMessage message;
  while (queue_peek(&message)) {
    queue_remove();
    if (message.id == PQ_PLAY) std::free(reinterpret_cast<char*>(message.first));
    messages.push_back(message);
  }
  return messages;
}

void reset_shared_panel() {
  on_window([] {
    PanelWindow& panel = *panel_window;
    panel.position_timer.stop();
    panel.close_messages();
    panel.enable_transport(false);
    panel.ui.playList->clear();
    panel.ui.autoPlayBox->setChecked(false);
    panel.ui.randomBox->setChecked(false);
    panel.ui.repeatBox->setCurrentIndex(REPEAT_OFF);
    panel.set_volume(1.0);
    panel.mark_playing(-1);
    panel.ui.pauseButton->setText("Pa&use");
    panel.ui.fileName->clear();
    panel.ui.elapsedTime->setText("0:00");
    panel.ui.totalTime->setText("0:00");
    slider_guard.store(0);
    panel.ui.positionSlider->setValue(0);
    panel.forget_last_shown();
    panel.showNormal();
    panel.setWindowTitle("Quavelin");
    QCoreApplication::processEvents();
  });
  int span = 0;
  on_window([&] { span = panel_window->ui.positionSlider->maximum(); });
  reset_panel_state();
  slider_max.store(span);
  panel_view = &qt_panel_view;
  show_engine_in_panel(synth_engine_of(shared_synth()));
  paused.store(0);
  resume_output(shared_panel_output());
  mark_heard_units(0);
  panel_gate_post();
  reset_player_queue();
}

void append_to_list(std::vector<std::string> names) {
  std::vector<char*> pointers;
  for (std::string& name : names) pointers.push_back(name.data());
  panel_view->append_entries(int(pointers.size()), pointers.data());
  settle();
}

std::string output_of(const std::string& command) {
  std::string text;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return text;
  char buffer[4096];
  size_t length;
  while ((length = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, length);
  pclose(pipe);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

int exit_status_within(pid_t child, std::chrono::milliseconds limit) {
  const auto begin = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - begin < limit) {
    int raw = 0;
    if (waitpid(child, &raw, WNOHANG) == child) return WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}
