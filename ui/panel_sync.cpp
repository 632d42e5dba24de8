// The window thread's reach into the layers below: the panel event and the
// audio device the device output plays on.
#include "ui/panel_sync.h"

#include "output/output.h"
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

void pause_audio_device(bool pause) {
  AudioDevice* device = output_device.load();
  if (!device) return;
  if (pause) {
    audio_pause(device);
  } else {
    audio_resume(device);
  }
}
