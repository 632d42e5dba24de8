// User interfaces: the interface record and the registry; the message scheme
// is in base/message.h.
// Threads: the player thread calls every operation of the current interface
// (run_playlist is the player thread's own loop); an interface's window thread
// reaches the player only through the commands poll_command returns and
// std::atomic words.
#pragma once

#include <cstdarg>

#include "base/message.h"
#include "engine/engine.h"

// What start returns when the interface needs a display and there is none.
constexpr int INTERFACE_NO_DISPLAY = 2;

// One user interface: settings, its own operations, then what it shows.
struct InterfaceMode {
  const char* name;   // shown in the help list and in "Couldn't open %s"
  char letter;        // selects the interface after -i
  int verbosity;      // information, warnings and texts above this level are dropped
  int trace_playing;  // show the time displays
  int opened;         // 1 between start and stop

  // 0 on success, else nonzero (INTERFACE_NO_DISPLAY); the interface shows engine until stop
  int (*start)(EngineState& engine, int using_stdin, int using_stdout);
  void (*run_playlist)(EngineState& engine, int count, char** names);  // plays through engine
  void (*stop)();
  int (*message)(int type, int level, const char* format, va_list args);  // returns 0
  // What the interface shows of the engine and the commands it gives, with its
  // context: the record the engine is handed (connect_interface_to).
  PlayerCallbacks player;
};

extern InterfaceMode console_interface;  // letter d
extern InterfaceMode panel_interface;    // letter p, the default

// The registry in selection order, null-terminated, and the current interface.
extern InterfaceMode* const interface_list[];
extern InterfaceMode* current_interface;

// The verbosity filter shared by every interface: 1 when the message is shown.
int message_passes(const InterfaceMode* mode, int type, int level);

// The play-list rule of the console: the index to play after the file at index
// (of count) returned result (a PlayerCommand code, or -1 when it could not be
// read); -1 when the list ends. CMD_QUIT ends it, CMD_PREVIOUS_FILE steps back
// (staying on the first file), anything else steps on until the last file.
int next_playlist_index(int index, int count, int result);

// Sends message() and the cleanup before a fatal end to whichever interface
// is current when they happen. Main thread, before other threads start.
void connect_current_interface();
// Sends the engine's reports to the current interface and takes its commands
// from it, and has a fatal end close the engine's output. Main thread, once
// the interface has started and before the engine plays.
void connect_interface_to(EngineState& engine);

// Restore every interface record (and the current pointer) to its start values,
// and connect the current interface.
void reset_interfaces();
void reset_console_interface();
void reset_panel_interface();
