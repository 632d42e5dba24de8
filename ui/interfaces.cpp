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

}  // namespace

void connect_current_interface() {
  set_message_sink(interface_message);
  set_fatal_cleanup(stop_interface_and_output, nullptr);
}

void connect_interface_to(EngineState& engine) {
  set_player_callbacks(engine, &current_interface->player);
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
