// The output mode registry.
#include "output/output.h"

OutputMode* const output_mode_list[] = {&device_output, &wave_output, &raw_output, nullptr};
OutputMode* current_output = &device_output;

void reset_output_modes() {
  reset_device_output();
  reset_wave_output();
  reset_raw_output();
  current_output = &device_output;
}
