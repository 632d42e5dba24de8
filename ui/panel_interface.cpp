// The control panel interface. Until the panel exists its record only reports
// that it is not available, so start fails.
#include <cstdio>

#include "engine/engine.h"  // up a layer: poll_command answers with the engine's CMD_ codes
#include "ui/ui.h"

namespace {

int panel_start(int, int) {
  std::fprintf(stderr, "The control panel is not available yet; use -id\n");
  return 1;
}
void panel_run_playlist(int, char**) {}
void panel_stop() { panel_interface.opened = 0; }
int panel_poll_command(int*) { return CMD_NONE; }
int panel_message(int type, int level, const char* format, va_list args) {
  if (!message_passes(&panel_interface, type, level)) return 0;
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  return 0;
}
void nothing() {}
void nothing_name(const char*) {}
void nothing_int(int) {}
void nothing_pair(int, int) {}

}  // namespace

namespace {
constexpr InterfaceMode start_values = {
    .name = "OS/2-PM interface",
    .letter = 'p',
    .verbosity = 1,
    .trace_playing = 0,
    .opened = 0,
    .start = panel_start,
    .run_playlist = panel_run_playlist,
    .stop = panel_stop,
    .poll_command = panel_poll_command,
    .message = panel_message,
    .refresh = nothing,
    .reset_display = nothing,
    .show_file_name = nothing_name,
    .show_total_time = nothing_int,
    .show_current_time = nothing_int,
    .show_note = nothing_int,
    .show_master_volume = nothing_int,
    .show_program = nothing_pair,
    .show_volume = nothing_pair,
    .show_expression = nothing_pair,
    .show_panning = nothing_pair,
    .show_sustain = nothing_pair,
    .show_pitch_bend = nothing_pair,
};
}  // namespace

InterfaceMode panel_interface = start_values;

void reset_panel_interface() {
  panel_interface = start_values;
}
