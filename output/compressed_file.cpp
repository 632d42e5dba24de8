// What the compressed file modes share: the encoder (through libsndfile) writes
// its stream through the mode's own file handle, so that the file is made,
// named and its write errors reported as for the WAVE and raw files; the
// song's title and copyright become the file's tags.
#include <bit>
#include <cstdio>
#include <cstring>
#include <sndfile.h>
#include <unistd.h>

#include "output/output_internal.h"
#include "base/message.h"

namespace {

constexpr int TAG_TEXT_SIZE = 256;  // bytes with the zero
// Set and read by the player, on its thread, for each song.
thread_local char tag_title[TAG_TEXT_SIZE];
thread_local char tag_copyright[TAG_TEXT_SIZE];

constexpr int CHUNK_FRAMES = 2048;  // frames converted to 16 bits at a time

CompressedFile& file_of(void* user) { return *static_cast<CompressedFile*>(user); }

// ---- The encoder's view of the file: a position and a length of our own, so
// ---- that standard output, which cannot seek, still tells where it is.

sf_count_t file_length(void* user) { return file_of(user).length; }

sf_count_t file_seek(sf_count_t offset, int whence, void* user) {
  CompressedFile& f = file_of(user);
  off_t at = lseek(f.mode->handle, off_t(offset), whence);
  if (at < 0) return -1;
  f.position = at;
  return at;
}

sf_count_t file_read(void* bytes, sf_count_t count, void* user) {
  ssize_t got = read(file_of(user).mode->handle, bytes, size_t(count));
  return got < 0 ? 0 : got;
}

sf_count_t file_write(const void* bytes, sf_count_t count, void* user) {
  CompressedFile& f = file_of(user);
  if (synth_output->output_write_error != 0) return 0;  // reported once, by the write that failed
  const sf_count_t written = sf_count_t(write_mode_output(f.mode, bytes, size_t(count)));
  f.position += written;
  if (f.position > f.length) f.length = f.position;
  return written;
}

sf_count_t file_tell(void* user) { return file_of(user).position; }

SF_VIRTUAL_IO file_io = {file_length, file_seek, file_read, file_write, file_tell};

const char* shown_name(const OutputMode* mode) {
  return std::strcmp(mode->file_name, "-") == 0 ? "(stdout)" : mode->file_name;
}

// Tags go in before the first samples, which is when the encoder writes its header.
void apply_tags(CompressedFile& f) {
  f.tagged = 1;
  if (tag_title[0]) sf_set_string(f.encoder, SF_STR_TITLE, tag_title);
  if (tag_copyright[0]) sf_set_string(f.encoder, SF_STR_COPYRIGHT, tag_copyright);
}

}  // namespace

void set_output_tags(const char* title, const char* copyright) {
  std::snprintf(tag_title, sizeof tag_title, "%s", title ? title : "");
  std::snprintf(tag_copyright, sizeof tag_copyright, "%s", copyright ? copyright : "");
}

int open_compressed_file(OutputMode* mode, CompressedFile* f, int encoding) {
  // 16-bit signed samples, mono or stereo, whatever the format letters asked.
  mode->format = (mode->format & FMT_MONO) | FMT_16BIT | FMT_SIGNED;
  if (open_output_file(mode) != 0) return -1;
  *f = CompressedFile{mode, nullptr, 0, 0, 0};
  SF_INFO info = {};
  info.samplerate = mode->sample_rate;
  info.channels = (mode->format & FMT_MONO) ? 1 : 2;
  info.format = encoding;
  f->encoder = sf_open_virtual(&file_io, SFM_WRITE, &info, f);
  if (!f->encoder) {
    // A failed write of the header has been reported with the system's reason.
    if (synth_output->output_write_error == 0)
      message(MSG_ERROR, LVL_NORMAL, "%s: %s", shown_name(mode), sf_strerror(nullptr));
    close_output_file(mode);
    return -1;
  }
  return 0;
}

void write_compressed_file(CompressedFile* f, int32_t* samples, int32_t frames) {
  if (!f->encoder || synth_output->output_write_error != 0) return;
  if (!f->tagged) apply_tags(*f);
  static_assert(std::endian::native == std::endian::little, "to_s16 writes little-endian bytes");
  const int channels = (f->mode->format & FMT_MONO) ? 1 : 2;
  int16_t chunk[CHUNK_FRAMES * 2];
  for (int32_t done = 0; done < frames && synth_output->output_write_error == 0;) {
    const int32_t count = frames - done < CHUNK_FRAMES ? frames - done : CHUNK_FRAMES;
    to_s16(samples + done * channels, count * channels, chunk);
    if (sf_writef_short(f->encoder, chunk, count) != count && synth_output->output_write_error == 0) {
      // A failure of the encoder's own, not of the file: its text is all there is.
      message(MSG_ERROR, LVL_NORMAL, "%s: %s", shown_name(f->mode), sf_strerror(f->encoder));
      synth_output->output_write_error = EIO;
    }
    done += count;
  }
}

void close_compressed_file(CompressedFile* f) {
  if (f->encoder) {
    if (!f->tagged) apply_tags(*f);
    sf_close(f->encoder);  // the encoder's last blocks go out here
  }
  f->encoder = nullptr;
  if (f->mode) close_output_file(f->mode);
}
