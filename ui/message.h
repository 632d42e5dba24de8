// The message scheme: message types, verbosity levels and message(), which any
// folder may include; the interface record that carries them out is in ui/ui.h.
// Any thread may call message(): it goes to the current interface's message
// operation, which is that interface's to make safe.
#pragma once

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

// Sends a message through the current interface (standard error while there is
// none); returns 0.
[[gnu::format(printf, 3, 4)]] int message(int type, int level, const char* format, ...);
