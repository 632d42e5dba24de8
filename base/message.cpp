// The message entry point: hands each message to the installed sink.
#include "base/message.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<MessageSink> message_sink{nullptr};
}  // namespace

void set_message_sink(MessageSink sink) { message_sink.store(sink); }

int message(int type, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (MessageSink sink = message_sink.load()) {
    sink(type, level, format, args);
  } else {
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
  }
  va_end(args);
  return 0;
}
