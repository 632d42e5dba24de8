// The Ogg Vorbis file output mode: 16-bit samples, mono or stereo, compressed
// at the encoder's default quality, to a file or standard output, with the
// song's title and copyright as tags.
#include <sndfile.h>

#include "output/output_internal.h"

namespace {

CompressedFile file;

int vorbis_open() { return open_compressed_file(&vorbis_output, &file, SF_FORMAT_OGG | SF_FORMAT_VORBIS); }
void vorbis_write_samples(int32_t* samples, int32_t frames) { write_compressed_file(&file, samples, frames); }
void vorbis_close() { close_compressed_file(&file); }
void nothing() {}

constexpr OutputMode start_values = {
    .sample_rate = DEFAULT_SAMPLE_RATE,
    .format = DEFAULT_FORMAT,
    .handle = -1,
    .buffer_fragments = 0,
    .dynamic_priority = 0,
    .description = "Ogg Vorbis file",
    .letter = 'v',
    .file_name = "output.ogg",
    .open = vorbis_open,
    .close = vorbis_close,
    .write_samples = vorbis_write_samples,
    .drain = nothing,
    .discard = nothing,
    .period_frames = 0,
};

}  // namespace

OutputMode vorbis_output = start_values;

void reset_vorbis_output() {
  if (file.encoder) close_compressed_file(&file);
  vorbis_output = start_values;
}
