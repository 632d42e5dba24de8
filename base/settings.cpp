// The settings block of the program's own synthesizer and its start values.
#include "base/settings.h"

const char* program_name = "quavelin";

void reset_settings(Settings* settings) {
  *settings = Settings{};
  program_name = "quavelin";
}
