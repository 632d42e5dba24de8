// The interface registry, the message entry point and the verbosity filter.
#include <cstdio>

#include "ui/ui.h"

InterfaceMode* const interface_list[] = {&panel_interface, &console_interface, nullptr};
InterfaceMode* current_interface = &panel_interface;

int message_passes(const InterfaceMode* mode, int type, int level) {
  bool filtered = type == MSG_INFO || type == MSG_WARNING || type == MSG_TEXT;
  return !(filtered && level > mode->verbosity);
}

int message(int type, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (current_interface && current_interface->message) {
    current_interface->message(type, level, format, args);
  } else {
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
  }
  va_end(args);
  return 0;
}

void reset_interfaces() {
  reset_console_interface();
  reset_panel_interface();
  current_interface = &panel_interface;
}
