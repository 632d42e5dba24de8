// The control panel's window thread as other threads reach it: work run on
// it (waiting for it or not), and the wait at exit until Qt is done with it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <semaphore>
#include <thread>

#include <QCoreApplication>

#include "output/output.h"
#include "platform/player_queue.h"
#include "ui/ui_internal.h"
#include "ui/panel.h"
#include "ui/panel_window.h"

namespace {

std::mutex window_mutex;  // guards the two below against posts racing the exit
bool window_open = false;
QObject* window_context = nullptr;
std::atomic<std::thread::id> window_thread_id{};

// The process may end (exit) while the window thread still runs Qt: after
// the exit handshake, or when the program gives up after start. Qt must be
// done on that thread before exit tears down what Qt relies on.
constexpr int EXIT_TEARDOWN_WAIT_MS = 3000;
std::mutex teardown_mutex;
std::condition_variable teardown_done;
bool qt_running = false;    // guarded by teardown_mutex
bool exit_started = false;  // guarded by teardown_mutex

// Qt itself ends the process from the window thread when the display goes
// away. That exit is not let go on under the player: the player is told to
// quit as if the panel had closed (a pause is let go so that it sees it), and
// the program ends as usual from the main thread while this one waits here.
// A player that does not end in time is cut short.
[[noreturn]] void hand_exit_to_player() {
  queue_post(PQ_QUIT, 0, 0);
  resume_panel_output();
  std::this_thread::sleep_for(std::chrono::milliseconds(EXIT_WAIT_MS));
  std::_Exit(1);
}

bool on_window_thread() {
  return std::this_thread::get_id() == window_thread_id.load();
}

void wait_for_window_teardown() {
  if (on_window_thread()) hand_exit_to_player();
  {
    std::lock_guard lock(teardown_mutex);
    if (!qt_running) return;
  }
  {
    std::lock_guard lock(teardown_mutex);
    exit_started = true;
  }
  post_to_window([] { QCoreApplication::quit(); });
  std::unique_lock lock(teardown_mutex);
  teardown_done.wait_for(lock, std::chrono::milliseconds(EXIT_TEARDOWN_WAIT_MS),
                         [] { return !qt_running; });
}

}  // namespace

void open_window_calls(QObject* context) {
  std::lock_guard lock(window_mutex);
  window_context = context;
  window_open = true;
  window_thread_id.store(std::this_thread::get_id());
}

// After this no call is queued; those already queued are carried out now, so
// that no caller waits forever on a loop that has ended.
void close_window_calls() {
  {
    std::lock_guard lock(window_mutex);
    window_open = false;
  }
  QCoreApplication::sendPostedEvents();
  std::lock_guard lock(window_mutex);
  window_context = nullptr;
  window_thread_id.store(std::thread::id());
}

// The exit hook is registered once Qt's own globals exist, so that it runs
// before they are destroyed. It is only a last resort: statics Qt creates
// later are destroyed before it runs, so the program's own ways out call
// finish_window_qt first.
void qt_started() {
  static bool exit_hook = false;
  std::lock_guard lock(teardown_mutex);
  qt_running = true;
  if (!exit_hook) exit_hook = std::atexit(wait_for_window_teardown) == 0;
}

// True when the process is already ending, so there is nothing to wait for.
bool qt_finished() {
  std::lock_guard lock(teardown_mutex);
  qt_running = false;
  teardown_done.notify_all();
  return exit_started;
}

void finish_window_qt() {
  if (!on_window_thread()) wait_for_window_teardown();
}

bool post_to_window(std::function<void()> work) {
  std::lock_guard lock(window_mutex);
  if (!window_open) return false;
  QMetaObject::invokeMethod(window_context, std::move(work), Qt::QueuedConnection);
  return true;
}

bool run_on_window(const std::function<void()>& work) {
  if (on_window_thread()) {
    work();
    return true;
  }
  std::binary_semaphore done(0);
  bool posted = post_to_window([&] {
    work();
    done.release();
  });
  if (!posted) return false;
  done.acquire();
  return true;
}
