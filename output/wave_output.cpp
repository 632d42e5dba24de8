// The RIFF WAVE file output mode.
#include "output/output.h"

namespace {

int wave_open() { return -1; }
void wave_close() {}
void wave_write_samples(int32_t*, int32_t) {}
void nothing() {}

constexpr OutputMode start_values = {
    .sample_rate = DEFAULT_SAMPLE_RATE,
    .format = DEFAULT_FORMAT,
    .handle = -1,
    .buffer_fragments = 0,
    .dynamic_priority = 0,
    .description = "RIFF WAVE file",
    .letter = 'w',
    .file_name = "output.wav",
    .open = wave_open,
    .close = wave_close,
    .write_samples = wave_write_samples,
    .drain = nothing,
    .discard = nothing,
};

}  // namespace

OutputMode wave_output = start_values;

void reset_wave_output() { wave_output = start_values; }
