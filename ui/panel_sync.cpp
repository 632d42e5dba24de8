// The window thread's reach into the platform layer: the panel event and the
// audio device's pause.
#include "ui/panel_sync.h"

#include "platform/platform.h"

void panel_gate_post() { event_post(&panel_event); }
void panel_gate_reset() { event_reset(&panel_event); }
bool panel_gate_wait(int ms) { return event_wait(&panel_event, ms) == 0; }
void pause_audio_device(bool) {}
