// The sound device output mode. Until the device layer exists its open only
// reports that it is not available.
#include "output/output_internal.h"
#include "ui/message.h"

namespace {

int device_open() {
  message(MSG_ERROR, LVL_NORMAL, "The sound device output is not available yet; use -Ow or -Or");
  return -1;
}
void nothing() {}
void ignore_samples(int32_t*, int32_t) {}

constexpr OutputMode start_values = {
    .sample_rate = DEFAULT_SAMPLE_RATE,
    .format = DEFAULT_FORMAT,
    .handle = -1,
    .buffer_fragments = 40,
    .dynamic_priority = 1,
    .description = "OS/2 DART output",
    .letter = 'd',
    .file_name = "",
    .open = device_open,
    .close = nothing,
    .write_samples = ignore_samples,
    .drain = nothing,
    .discard = nothing,
};

}  // namespace

OutputMode device_output = start_values;

void reset_device_output() { device_output = start_values; }
