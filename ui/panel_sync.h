// What the window thread uses from below it: the panel event (start-up, pause
// and exit handshakes), the audio device's pause, the media position, and the
// Qt table of view requests.
#pragma once

#include <cstdint>

#include "ui/panel.h"

void panel_gate_post();
void panel_gate_reset();
// Waits for the event at most ms milliseconds; true when it was posted.
bool panel_gate_wait(int ms);
// Pauses or resumes the audio device a MIDI song plays on.
void pause_audio_device(bool pause);
// Position of the media file playing, in 1/3000 s.
uint32_t media_position();

extern const PanelView qt_panel_view;

// Stand-in declarations until the device layer is merged.
#include <atomic>
extern std::atomic<int> paused;
extern std::atomic<uint32_t> played_bytes;
