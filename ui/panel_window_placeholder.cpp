// PLACEHOLDER for the control panel's window thread, which lives on the window
// side: it makes no panel, so start fails cleanly. Delete this file when the
// window side's window_thread_main is merged.
#include <cstdio>

#include "output/output.h"
#include "platform/platform.h"
#include "ui/panel.h"

void window_thread_main() {
  std::fprintf(stderr, "The control panel window is not built in; -id plays in the terminal\n");
  event_post(panel_event.load());
}
