// STAND-IN until the device layer is merged (see platform/platform.h).
#include <pthread.h>

#include <chrono>

#include "platform/platform.h"

EventSemaphore panel_event;
std::atomic<int> paused{0};
std::atomic<uint32_t> played_bytes{0};

void event_post(EventSemaphore* event) {
  {
    std::lock_guard<std::mutex> lock(event->mutex);
    event->posted = true;
  }
  event->changed.notify_all();
}

void event_reset(EventSemaphore* event) {
  std::lock_guard<std::mutex> lock(event->mutex);
  event->posted = false;
}

int event_wait(EventSemaphore* event, int timeout_ms) {
  std::unique_lock<std::mutex> lock(event->mutex);
  if (timeout_ms < 0) {
    event->changed.wait(lock, [event] { return event->posted; });
    return 0;
  }
  return event->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [event] { return event->posted; })
             ? 0
             : WAIT_TIMED_OUT;
}

namespace {
void* run_body(void* body) {
  reinterpret_cast<void (*)()>(body)();
  return nullptr;
}
}  // namespace

int start_thread(void (*body)(), size_t stack_bytes) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int result =
      pthread_create(&thread, &attributes, run_body, reinterpret_cast<void*>(body));
  pthread_attr_destroy(&attributes);
  return result == 0 ? 0 : -1;
}
