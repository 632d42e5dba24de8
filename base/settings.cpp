// The global settings block and its start values.
#include <cstring>

#include "base/settings.h"

int polyphony;
int control_ratio;
int amplification;
uint32_t drum_channels;
uint32_t quiet_channels;
int default_program;
char default_patch_file[PATCH_NAME_SIZE];
int antialiasing;
int fast_decay;
int fast_panning;
int unload_instruments;
const char* program_name = "quavelin";

void reset_settings() {
  polyphony = 32;
  control_ratio = 0;
  amplification = 70;
  drum_channels = (1u << 9) | (1u << 15);  // channels 10 and 16
  quiet_channels = 0;
  default_program = 0;
  std::memset(default_patch_file, 0, sizeof default_patch_file);
  antialiasing = 0;
  fast_decay = 1;
  fast_panning = 0;
  unload_instruments = 0;
  program_name = "quavelin";
}

namespace {
// Settings hold their start values before main() runs.
[[maybe_unused]] const int settings_ready = (reset_settings(), 0);
}  // namespace
