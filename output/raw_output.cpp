// The raw waveform data output mode: bare samples in any format of the flags,
// mu-law included, to a file or standard output.
#include "output/output_internal.h"

namespace {

int raw_open() {
  // Mu-law is 8-bit; byte order means nothing for 8-bit samples.
  int32_t format = raw_output.format;
  if (format & FMT_ULAW) format &= ~FMT_16BIT;
  if (!(format & FMT_16BIT)) format &= ~FMT_BYTESWAP;
  raw_output.format = format;
  return open_output_file(&raw_output);
}

void raw_write_samples(int32_t* samples, int32_t frames) {
  if (raw_output.handle < 0) return;
  int32_t count = values_in_frames(raw_output.format, frames);
  if (count <= 0) return;
  choose_converter(raw_output.format)(samples, count, samples);
  write_staged_output(&raw_output, samples, size_t(count) * size_t(bytes_per_value(raw_output.format)));
}

void raw_close() { close_output_file(&raw_output); }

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
