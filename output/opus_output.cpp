// The Ogg Opus file output mode: 16-bit samples, mono or stereo, compressed,
// to a file or standard output, with the song's title and copyright as tags.
// The encoder takes 8000, 12000, 16000, 24000 and 48000 Hz only.
#include <sndfile.h>

#include "output/output_internal.h"

namespace {

CompressedFile file;

int opus_open() { return open_compressed_file(&opus_output, &file, SF_FORMAT_OGG | SF_FORMAT_OPUS); }
void opus_write_samples(int32_t* samples, int32_t frames) { write_compressed_file(&file, samples, frames); }
void opus_close() { close_compressed_file(&file); }
void nothing() {}

constexpr OutputMode start_values = {
    .sample_rate = DEFAULT_SAMPLE_RATE,
    .format = DEFAULT_FORMAT,
    .handle = -1,
    .buffer_fragments = 0,
    .dynamic_priority = 0,
    .description = "Ogg Opus file",
    .letter = 'o',
    .file_name = "output.opus",
    .open = opus_open,
    .close = opus_close,
    .write_samples = opus_write_samples,
    .drain = nothing,
    .discard = nothing,
    .period_frames = 0,
};

}  // namespace

OutputMode opus_output = start_values;

void reset_opus_output() {
  if (file.encoder) close_compressed_file(&file);
  opus_output = start_values;
}
