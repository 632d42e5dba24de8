// The RIFF WAVE file output mode: 16-bit signed or 8-bit unsigned PCM, mono or
// stereo, to a file or standard output.
#include <unistd.h>

#include "output/output_internal.h"

namespace {

constexpr uint32_t RIFF_SIZE_BEYOND_DATA = WAVE_HEADER_BYTES - 8;  // 36: header after the RIFF size field
constexpr uint32_t FORMAT_CHUNK_BYTES = 16;
constexpr uint16_t FORMAT_PCM = 1;

void put_le16(unsigned char* at, uint32_t value) {
  at[0] = uint8_t(value);
  at[1] = uint8_t(value >> 8);
}
void put_le32(unsigned char* at, uint32_t value) {
  put_le16(at, value);
  put_le16(at + 2, value >> 16);
}
void put_tag(unsigned char* at, const char (&tag)[5]) {
  for (int i = 0; i < 4; i++) at[i] = static_cast<unsigned char>(tag[i]);
}

// The header as written at open: both sizes unknown until close.
void fill_header(unsigned char (&header)[WAVE_HEADER_BYTES], int32_t format, int32_t sample_rate) {
  uint32_t channels = (format & FMT_MONO) ? 1 : 2;
  uint32_t sample_bytes = uint32_t(bytes_per_value(format));
  put_tag(header, "RIFF");
  put_le32(header + WAVE_RIFF_SIZE_OFFSET, WAVE_UNKNOWN_SIZE);
  put_tag(header + 8, "WAVE");
  put_tag(header + 12, "fmt ");
  put_le32(header + 16, FORMAT_CHUNK_BYTES);
  put_le16(header + 20, FORMAT_PCM);
  put_le16(header + 22, channels);
  put_le32(header + 24, uint32_t(sample_rate));
  put_le32(header + 28, uint32_t(sample_rate) * channels * sample_bytes);
  put_le16(header + 32, channels * sample_bytes);
  put_le16(header + 34, sample_bytes * 8);
  put_tag(header + 36, "data");
  put_le32(header + WAVE_DATA_SIZE_OFFSET, WAVE_UNKNOWN_SIZE);
}

// Writes a 4-byte little-endian size at an offset of the file; 0 or -1.
int patch_size(OutputMode* mode, off_t offset, uint32_t value) {
  if (lseek(mode->handle, offset, SEEK_SET) != offset) return -1;
  unsigned char bytes[4];
  put_le32(bytes, value);
  write_mode_output(mode, bytes, sizeof bytes);
  return 0;
}

int wave_open(OutputMode* mode) {
  // A WAVE file holds linear PCM only: 16-bit signed or 8-bit unsigned.
  int32_t format = mode->format & ~(FMT_ULAW | FMT_BYTESWAP);
  format = (format & FMT_16BIT) ? (format | FMT_SIGNED) : (format & ~FMT_SIGNED);
  mode->format = format;
  if (open_staged_output_file(mode) != 0) return -1;

  unsigned char header[WAVE_HEADER_BYTES];
  fill_header(header, format, mode->sample_rate);
  mode->file.file_bytes_taken = 0;
  // The header goes out at once, so that even a song that fails to play
  // leaves a WAVE file; the data follows in whole chunks.
  write_staged_output(mode, header, sizeof header);
  flush_staged_output(mode);
  return 0;
}

void wave_write_samples(OutputMode* mode, int32_t* samples, int32_t frames) {
  if (mode->handle < 0) return;
  int32_t count = values_in_frames(mode->format, frames);
  if (count <= 0) return;
  bool wide = mode->format & FMT_16BIT;
  write_converted_output(mode, wide ? to_s16 : to_u8, samples, count);
}

// Puts the real sizes into the header, unless the output is standard output
// (which cannot go back) or the data outgrew what the size fields can hold:
// then both keep the "unknown" value rather than a wrapped-around one. The
// sizes count the bytes that reached the file, not those handed over.
void wave_close(OutputMode* mode) {
  flush_staged_output(mode);
  int handle = mode->handle;
  if (handle < 0 || handle == STANDARD_OUTPUT_HANDLE) {
    close_output_file(mode);
    return;
  }
  const uint64_t taken = mode->file.file_bytes_taken;
  const uint64_t data_bytes = taken > WAVE_HEADER_BYTES ? taken - WAVE_HEADER_BYTES : 0;
  if (data_bytes <= WAVE_UNKNOWN_SIZE - RIFF_SIZE_BEYOND_DATA &&
      patch_size(mode, WAVE_RIFF_SIZE_OFFSET, uint32_t(data_bytes) + RIFF_SIZE_BEYOND_DATA) == 0)
    patch_size(mode, WAVE_DATA_SIZE_OFFSET, uint32_t(data_bytes));
  close_output_file(mode);
}

void nothing(OutputMode*) {}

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
    .period_frames = 0,
};

}  // namespace

OutputMode wave_output = start_values;

void reset_wave_output() {
  if (wave_output.file.staging) close_output_file(&wave_output);
  wave_output = start_values;
}
