// The window thread's use of the panel event.
#include "ui/panel_sync.h"

#include "platform/platform.h"

void panel_gate_post() {
  if (EventSem* event = panel_event.load()) event_post(event);
}

void panel_gate_reset() {
  if (EventSem* event = panel_event.load()) event_reset(event);
}

bool panel_gate_wait(int ms) {
  EventSem* event = panel_event.load();
  return !event || event_wait(event, ms) == 0;
}
