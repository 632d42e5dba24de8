// Base: the message scheme: message types, verbosity levels and message(),
// which any folder may include, and the sink that carries messages out (the
// front end installs one that hands them to its interface).
// Any thread may call message(): it goes to the installed sink, which is the
// sink's to make safe.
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

struct MessageTarget;
// Sends a message to target, or through the installed sink (standard error
// while there is none) when target is null; returns 0.
[[gnu::format(printf, 4, 5)]] int message(const MessageTarget* target, int type, int level,
                                          const char* format, ...);

// Where message() sends its text: a function like an interface's message
// operation, or nullptr for standard error. Installed on the main thread before
// any other thread starts.
using MessageSink = int (*)(int type, int level, const char* format, va_list args);
void set_message_sink(MessageSink sink);

// A synthesizer's own receiver of messages, which takes the place of the
// installed sink for the messages of that synthesizer's records.
struct MessageTarget {
  int (*send)(void* context, int type, int level, const char* format, va_list args);
  void* context;
};
// Hands a message to the installed sink (standard error while there is none),
// past any target: for a target that passes messages on.
int send_to_sink(int type, int level, const char* format, va_list args);
