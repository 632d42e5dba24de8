// The FLAC file output mode: 16-bit samples, mono or stereo, compressed
// without loss, to a file or standard output, with the song's title and
// copyright as tags.
#include <sndfile.h>

#include "output/output_internal.h"

namespace {

CompressedFile file;

int flac_open() { return open_compressed_file(&flac_output, &file, SF_FORMAT_FLAC | SF_FORMAT_PCM_16); }
void flac_write_samples(int32_t* samples, int32_t frames) { write_compressed_file(&file, samples, frames); }
void flac_close() { close_compressed_file(&file); }
void nothing() {}

constexpr OutputMode start_values = {
    .sample_rate = DEFAULT_SAMPLE_RATE,
    .format = DEFAULT_FORMAT,
    .handle = -1,
    .buffer_fragments = 0,
    .dynamic_priority = 0,
    .description = "FLAC file",
    .letter = 'f',
    .file_name = "output.flac",
    .open = flac_open,
    .close = flac_close,
    .write_samples = flac_write_samples,
    .drain = nothing,
    .discard = nothing,
    .period_frames = 0,
};

}  // namespace

OutputMode flac_output = start_values;

void reset_flac_output() {
  if (file.encoder) close_compressed_file(&file);
  flac_output = start_values;
}
