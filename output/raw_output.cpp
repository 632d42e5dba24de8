// The raw waveform data output mode: bare samples in any format of the flags,
// mu-law included, to a file or standard output.
#include "output/output_internal.h"

namespace {

int raw_open(OutputMode* mode) {
  // Mu-law is 8-bit; byte order means nothing for 8-bit samples.
  int32_t format = mode->format;
  if (format & FMT_ULAW) format &= ~FMT_16BIT;
  if (!(format & FMT_16BIT)) format &= ~FMT_BYTESWAP;
  mode->format = format;
  return open_staged_output_file(mode);
}

void raw_write_samples(OutputMode* mode, int32_t* samples, int32_t frames) {
  if (mode->handle < 0) return;
  int32_t count = values_in_frames(mode->format, frames);
  if (count <= 0) return;
  write_converted_output(mode, choose_converter(mode->format), samples, count);
}

void raw_close(OutputMode* mode) { close_output_file(mode); }

void nothing(OutputMode*) {}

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
    .period_frames = 0,
};

}  // namespace

OutputMode raw_output = start_values;

void reset_raw_output() {
  if (raw_output.file.staging) close_output_file(&raw_output);
  raw_output = start_values;
}
