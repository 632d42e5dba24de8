// A window thread for the control panel tests: started once per test program
// on the offscreen platform, with the test thread in the player's place.
#pragma once

#include <chrono>
#include <functional>
#include <sys/types.h>
#include <thread>
#include <string>
#include <vector>

#include "platform/player_queue.h"
#include "ui/panel_window.h"

// Points Qt at the offscreen platform and at private setting and runtime
// directories, away from any session bus unless keep_session_bus is set; with
// a logo time, writes it into the settings file.
void prepare_panel_environment(int logo_time = 0);
extern bool keep_session_bus;
// Starts the window thread (once) and waits until the panel exists.
void start_shared_panel();
// Puts the panel and the shared state back to how a fresh panel starts, the
// panel showing the shared panel's synthesizer.
void reset_shared_panel();
// The output of the synthesizer the shared panel shows (what its pause holds).
struct OutputState;
OutputState& shared_panel_output();
// Waits until the window thread is done (it then waits for the process to
// end) and lets it go; false when that took more than 20 s.
bool release_window_thread(std::thread& thread);
// Runs work on the window thread and waits for it.
void on_window(const std::function<void()>& work);
// Lets the window thread handle what is queued, then waits ms milliseconds.
void settle(int ms = 0);
// The messages queued for the player so far, removed from the queue.
std::vector<QueueMessage> take_queued();
// Adds the names to the panel's list as the player does, and lets the window take them.
void append_to_list(std::vector<std::string> names);
// Runs a command and returns its standard output (standard error dropped),
// without the line ends at its end.
std::string output_of(const std::string& command);
// The exit status once the child ends within the limit (minus the signal
// that killed it), else -1 with the child killed.
int exit_status_within(pid_t child, std::chrono::milliseconds limit);
