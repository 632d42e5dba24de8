// User interfaces: the interface record, the message scheme and the registry.
#pragma once

#include <cstdarg>

enum MessageType {
  MSG_INFO = 0,     // progress and diagnostics
  MSG_WARNING = 1,  // something was ignored or repaired
  MSG_ERROR = 2,    // an operation failed
  MSG_FATAL = 3,    // the program is about to end
  MSG_TEXT = 8,     // text carried by the MIDI file
};

enum VerbosityLevel {
  LVL_NORMAL = 0,
  LVL_VERBOSE = 1,
  LVL_NOISY = 2,
  LVL_DEBUG = 3,
  LVL_TRACE = 4,
};

// One user interface: settings, then a fixed table of 18 operations.
struct InterfaceMode {
  const char* name;   // shown in the help list and in "Couldn't open %s"
  char letter;        // selects the interface after -i
  int verbosity;      // information, warnings and texts above this level are dropped
  int trace_playing;  // show the time displays
  int opened;         // 1 between start and stop

  int (*start)(int using_stdin, int using_stdout);  // 0 on success
  void (*run_playlist)(int count, char** names);
  void (*stop)();
  int (*poll_command)(int* value);  // a PlayerCommand code, CMD_NONE when idle
  int (*message)(int type, int level, const char* format, va_list args);  // returns 0
  void (*refresh)();
  void (*reset_display)();
  void (*show_file_name)(const char* name);
  void (*show_total_time)(int samples);
  void (*show_current_time)(int samples);
  void (*show_note)(int voice);
  void (*show_master_volume)(int percent);
  void (*show_program)(int channel, int program);
  void (*show_volume)(int channel, int value);
  void (*show_expression)(int channel, int value);
  void (*show_panning)(int channel, int value);
  void (*show_sustain)(int channel, int value);
  void (*show_pitch_bend)(int channel, int value);
};

extern InterfaceMode console_interface;  // letter d
extern InterfaceMode panel_interface;    // letter p, the default

// The registry in selection order, null-terminated, and the current interface.
extern InterfaceMode* const interface_list[];
extern InterfaceMode* current_interface;

// Sends a message through the current interface; returns 0.
[[gnu::format(printf, 3, 4)]] int message(int type, int level, const char* format, ...);

// The verbosity filter shared by every interface: 1 when the message is shown.
int message_passes(const InterfaceMode* mode, int type, int level);

// The play-list rule of the console: the index to play after the file at index
// (of count) returned result (a PlayerCommand code, or -1 when it could not be
// read); -1 when the list ends. CMD_QUIT ends it, CMD_PREVIOUS_FILE steps back
// (staying on the first file), anything else steps on until the last file.
int next_playlist_index(int index, int count, int result);

// Restore every interface record (and the current pointer) to its start values.
void reset_interfaces();
void reset_console_interface();
void reset_panel_interface();
