// What the window thread uses from below it: the panel event (start-up and
// exit handshakes) and the Qt table of view requests.
#pragma once

#include "ui/panel.h"

void panel_gate_post();
void panel_gate_reset();
// Waits for the event at most ms milliseconds; true when it was posted.
bool panel_gate_wait(int ms);

extern const PanelView qt_panel_view;
