// A song's stems as files: each written through a copy of the mix's file
// mode into NAME.chNN.EXT.part (NAME.trNN.EXT by track) and named so once the song is
// complete. A channel's file opens when it first sounds, with the silence
// before it, so that every stem is as long as the mix.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

#include "output/output.h"

struct StemFiles {
  const OutputMode* mix;  // the song's mix, opened: the stems' mode and tags
  std::string base;       // DIRECTORY/NAME
  std::string extension;
  const char* kind;       // "ch" or "tr", the names' stem kind
  OutputMode modes[STEM_FILE_CHANNELS];
  bool opened[STEM_FILE_CHANNELS];
  std::string names[STEM_FILE_CHANNELS];
  std::string parts[STEM_FILE_CHANNELS];
  uint64_t frames;  // of the mix so far
  int write_error;
  int32_t values[2 * 2048];  // a block handed to a mode, which may overwrite it
};

namespace {

constexpr int32_t VALUES_FRAMES = 2048;

void open_stem(StemFiles& files, int channel) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ".%s%02d", files.kind, channel + 1);
  files.names[channel] = files.base + suffix + files.extension;
  files.parts[channel] = files.names[channel] + ".part";
  OutputMode& mode = files.modes[channel];
  mode = *files.mix;
  mode.file = {};
  mode.handle = -1;
  mode.write_error = 0;
  mode.file_name = files.parts[channel].c_str();
  mode.file.final_name = files.names[channel].c_str();
  if (mode.open(&mode) < 0) {
    files.write_error = EIO;
    return;
  }
  std::snprintf(mode.file.title, sizeof mode.file.title, "%s", files.mix->file.title);
  std::snprintf(mode.file.copyright, sizeof mode.file.copyright, "%s", files.mix->file.copyright);
  mode.file.song_hash = files.mix->file.song_hash;
  files.opened[channel] = true;
  const int per_frame = (mode.format & FMT_MONO) ? 1 : 2;
  for (uint64_t done = 0; done < files.frames;) {
    const int32_t n = int32_t(std::min<uint64_t>(files.frames - done, VALUES_FRAMES));
    std::memset(files.values, 0, sizeof(int32_t) * size_t(n * per_frame));
    mode.write_samples(&mode, files.values, n);
    done += uint64_t(n);
  }
}

}  // namespace

StemFiles* new_stem_files(const OutputMode* mix, const char* base, const char* extension, bool tracks) {
  auto* files = new (std::nothrow) StemFiles{};
  if (!files) return nullptr;
  files->mix = mix;
  files->base = base;
  files->extension = extension;
  files->kind = tracks ? "tr" : "ch";
  return files;
}

void write_stem_files(void* context, const int32_t* const* stems, uint32_t sounded, int32_t frames) {
  auto& files = *static_cast<StemFiles*>(context);
  const int per_frame = (files.mix->format & FMT_MONO) ? 1 : 2;
  for (int channel = 0; channel < STEM_FILE_CHANNELS; channel++) {
    if (!(sounded >> channel & 1u)) continue;
    if (!files.opened[channel]) open_stem(files, channel);
    if (!files.opened[channel]) continue;
    std::memcpy(files.values, stems[channel], sizeof(int32_t) * size_t(frames * per_frame));
    files.modes[channel].write_samples(&files.modes[channel], files.values, frames);
  }
  files.frames += uint64_t(frames);
}

int delete_stem_files(StemFiles* files, bool complete) {
  if (!files) return 0;
  for (int channel = 0; channel < STEM_FILE_CHANNELS; channel++) {
    if (!files->opened[channel]) continue;
    OutputMode& mode = files->modes[channel];
    mode.close(&mode);
    if (mode.write_error && !files->write_error) files->write_error = mode.write_error;
    const bool whole = complete && mode.write_error == 0;
    if (!whole || std::rename(files->parts[channel].c_str(), files->names[channel].c_str()) != 0)
      unlink(files->parts[channel].c_str());
  }
  const int error = files->write_error;
  delete files;
  return error;
}
