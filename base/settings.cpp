// The settings block of the program's own synthesizer and its start values.
#include "base/settings.h"

#include <cstring>

const char* program_name = "quavelin";

void reset_settings(Settings* settings) {
  *settings = Settings{};
  program_name = "quavelin";
}

int interpolation_method(const char* name) {
  static constexpr const char* names[] = {"linear", "cubic", "sinc"};
  for (int i = 0; i <= MAX_INTERPOLATION; i++)
    if (std::strcmp(name, names[i]) == 0) return i;
  return -1;
}
