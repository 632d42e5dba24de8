// The settings block of the program's own synthesizer and its start values.
#include "base/settings.h"

namespace {
Settings program_settings;
}  // namespace

thread_local Settings* synth_settings = &program_settings;
const char* program_name = "quavelin";

void reset_settings(Settings* settings) {
  *settings = Settings{};
  program_name = "quavelin";
}
