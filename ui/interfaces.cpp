// The interface registry, the verbosity filter, and the hooks that hand
// messages, the engine's reports and a fatal end to the current interface.
#include <cstdio>

#include "base/files.h"
#include "engine/engine.h"
#include "output/output.h"
#include "ui/ui.h"

InterfaceMode* const interface_list[] = {&panel_interface, &console_interface, nullptr};
InterfaceMode* current_interface = &panel_interface;

int message_passes(const InterfaceMode* mode, int type, int level) {
  bool filtered = type == MSG_INFO || type == MSG_WARNING || type == MSG_TEXT;
  return !(filtered && level > mode->verbosity);
}

namespace {

// Messages go to the interface current when they are sent.
int interface_message(int type, int level, const char* format, va_list args) {
  if (current_interface && current_interface->message) {
    return current_interface->message(type, level, format, args);
  }
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  return 0;
}

// Before an allocation failure ends the program: the interface stops and the
// output closes, so a terminal and a device are left as they were found.
void stop_interface_and_output(void* context) {
  if (current_interface && current_interface->stop) current_interface->stop();
  auto* output = static_cast<OutputState*>(context);
  if (OutputMode* mode = output ? output->current_output : nullptr) {
    if (mode->discard) mode->discard(mode);
    if (mode->close) mode->close(mode);
  }
}

int forward_poll(int* value) { return current_interface->poll_command(value); }
void forward_refresh() { current_interface->refresh(); }
void forward_reset_display() { current_interface->reset_display(); }
void forward_file_name(const char* name) { current_interface->show_file_name(name); }
void forward_total_time(int samples) { current_interface->show_total_time(samples); }
void forward_current_time(int samples) { current_interface->show_current_time(samples); }
void forward_note(int voice) { current_interface->show_note(voice); }
void forward_master_volume(int percent) { current_interface->show_master_volume(percent); }
void forward_program(int channel, int value) { current_interface->show_program(channel, value); }
void forward_volume(int channel, int value) { current_interface->show_volume(channel, value); }
void forward_expression(int channel, int value) { current_interface->show_expression(channel, value); }
void forward_panning(int channel, int value) { current_interface->show_panning(channel, value); }
void forward_sustain(int channel, int value) { current_interface->show_sustain(channel, value); }
void forward_pitch_bend(int channel, int value) { current_interface->show_pitch_bend(channel, value); }

constexpr PlayerCallbacks interface_callbacks = {
    .poll_command = forward_poll,
    .refresh = forward_refresh,
    .reset_display = forward_reset_display,
    .show_file_name = forward_file_name,
    .show_total_time = forward_total_time,
    .show_current_time = forward_current_time,
    .show_note = forward_note,
    .show_master_volume = forward_master_volume,
    .show_program = forward_program,
    .show_volume = forward_volume,
    .show_expression = forward_expression,
    .show_panning = forward_panning,
    .show_sustain = forward_sustain,
    .show_pitch_bend = forward_pitch_bend,
};

}  // namespace

void connect_current_interface() {
  set_message_sink(interface_message);
  set_fatal_cleanup(stop_interface_and_output, nullptr);
}

void connect_interface_to(EngineState& engine) {
  set_player_callbacks(engine, &interface_callbacks);
  set_fatal_cleanup(stop_interface_and_output, &engine_output(engine));
}

namespace {
// Connected before main(), so that whatever includes ui/ (the program, the
// tests, the tools) sends messages to the current interface from the start.
[[maybe_unused]] const bool connected_at_start = (connect_current_interface(), true);
}  // namespace

void reset_interfaces() {
  reset_console_interface();
  reset_panel_interface();
  current_interface = &panel_interface;
  connect_current_interface();
}
