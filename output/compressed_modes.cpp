// The compressed file output modes, one record each over the same file
// writer: 16-bit samples, mono or stereo, to a file or standard output, with
// the song's title and copyright as tags.
//   FLAC: compressed without loss.
//   Ogg Vorbis: at the encoder's default quality.
//   Ogg Opus: the encoder takes 8000, 12000, 16000, 24000 and 48000 Hz only.
#include <sndfile.h>

#include "output/output_internal.h"
#include "base/message.h"

namespace {

struct CompressedKind {
  OutputMode* mode;
  int sndfile_format;
  const char* description;
  char letter;
  const char* file_name;
};

enum { FLAC, VORBIS, OPUS, KINDS };
constexpr CompressedKind kinds[KINDS] = {
    {&flac_output, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "FLAC file", 'f', "output.flac"},
    {&vorbis_output, SF_FORMAT_OGG | SF_FORMAT_VORBIS, "Ogg Vorbis file", 'v', "output.ogg"},
    {&opus_output, SF_FORMAT_OGG | SF_FORMAT_OPUS, "Ogg Opus file", 'o', "output.opus"},
};

// The rates the Opus encoder takes; any other is refused before a file is made.
bool opus_takes_rate(int32_t rate) {
  for (int32_t allowed : {8000, 12000, 16000, 24000, 48000})
    if (rate == allowed) return true;
  return false;
}

// The operations of one kind over the record they are given.
template <int Kind>
struct CompressedMode {
  static int open(OutputMode* mode) {
    if (Kind == OPUS && !opus_takes_rate(mode->sample_rate)) {
      message(mode->messages, MSG_ERROR, LVL_NORMAL,
              "Ogg Opus takes 8000, 12000, 16000, 24000 or 48000 Hz, not %d Hz", int(mode->sample_rate));
      return -1;
    }
    return open_compressed_file(mode, kinds[Kind].sndfile_format);
  }
  static void write_samples(OutputMode* mode, int32_t* samples, int32_t frames) {
    write_compressed_file(mode, samples, frames);
  }
  static void close(OutputMode* mode) { close_compressed_file(mode); }
  static void nothing(OutputMode*) {}
  static void reset() {
    OutputMode* mode = kinds[Kind].mode;
    if (mode->file.encoder) close_compressed_file(mode);
    *mode = start_values();
  }
  static constexpr OutputMode start_values() {
    return {
        .sample_rate = DEFAULT_SAMPLE_RATE,
        .format = DEFAULT_FORMAT,
        .handle = -1,
        .buffer_fragments = 0,
        .dynamic_priority = 0,
        .description = kinds[Kind].description,
        .letter = kinds[Kind].letter,
        .file_name = kinds[Kind].file_name,
        .open = open,
        .close = close,
        .write_samples = write_samples,
        .drain = nothing,
        .discard = nothing,
        .period_frames = 0,
    };
  }
};

}  // namespace

constinit OutputMode flac_output = CompressedMode<FLAC>::start_values();
constinit OutputMode vorbis_output = CompressedMode<VORBIS>::start_values();
constinit OutputMode opus_output = CompressedMode<OPUS>::start_values();

void reset_compressed_outputs() {
  CompressedMode<FLAC>::reset();
  CompressedMode<VORBIS>::reset();
  CompressedMode<OPUS>::reset();
}
