// The raw waveform data output mode.
#include "output/output.h"

namespace {

int raw_open() { return -1; }
void raw_close() {}
void raw_write_samples(int32_t*, int32_t) {}
void nothing() {}

constexpr OutputMode start_values = {
    .sample_rate = DEFAULT_SAMPLE_RATE,
    .format = DEFAULT_FORMAT,
    .handle = -1,
    .buffer_fragments = 0,
    .dynamic_priority = 0,
    .description = "raw waveform data",
    .letter = 'r',
    .file_name = "output.raw",
    .open = raw_open,
    .close = raw_close,
    .write_samples = raw_write_samples,
    .drain = nothing,
    .discard = nothing,
};

}  // namespace

OutputMode raw_output = start_values;

void reset_raw_output() { raw_output = start_values; }
