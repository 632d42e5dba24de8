// The program's output modes: the registry -O chooses from, their reset, and
// the compressed mode a file name's ending chooses.
#include <cstring>
#include <strings.h>

#include "output/output_internal.h"

OutputMode* const output_mode_list[] = {&device_output, &wave_output, &raw_output, &flac_output,
                                        &vorbis_output, &opus_output, &jack_output, nullptr};

void reset_output_modes() {
  reset_device_output();
  reset_wave_output();
  reset_raw_output();
  reset_jack_output();
  reset_compressed_outputs();
}

OutputMode* compressed_mode_for_name(const char* file_name) {
  struct Ending {
    const char* text;
    OutputMode* mode;
  };
  const Ending endings[] = {
      {".flac", &flac_output}, {".ogg", &vorbis_output}, {".oga", &vorbis_output}, {".opus", &opus_output}};
  const size_t length = file_name ? std::strlen(file_name) : 0;
  for (const Ending& e : endings) {
    const size_t ending = std::strlen(e.text);
    if (length > ending && strcasecmp(file_name + length - ending, e.text) == 0) return e.mode;
  }
  return nullptr;
}

