// The message entry point: hands each message to the target it names, or to
// the installed sink.
#include "base/message.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<MessageSink> message_sink{nullptr};
}  // namespace

void set_message_sink(MessageSink sink) { message_sink.store(sink); }

int send_to_sink(int type, int level, const char* format, va_list args) {
  if (MessageSink sink = message_sink.load()) {
    sink(type, level, format, args);
  } else {
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
  }
  return 0;
}

int message(const MessageTarget* target, int type, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (target) {
    target->send(target->context, type, level, format, args);
  } else {
    send_to_sink(type, level, format, args);
  }
  va_end(args);
  return 0;
}

