// Lazy sample loading for SoundFonts: the samples a preset's zones play are
// read from smpl with positioned reads (16-bit fonts) or decoded from their
// Ogg Vorbis streams (compressed fonts) the first time a song needs them, each
// once, with SF_GUARD_FRAMES zeros after the data.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include "base/files.h"
#include "base/sample_memory.h"
#include "instruments/soundfont_internal.h"
#include "base/message.h"
#include "platform/lazy_library.h"

namespace {

constexpr int DECODE_CHUNK_BYTES = 8192;

// Reads size bytes at offset of the font file; 0, or -1 with errno set (0 when
// the file ended first).
int read_at(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    ssize_t got = pread(fd, bytes, size, off_t(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = 0;
      return -1;
    }
    bytes += got;
    size -= size_t(got);
    offset += uint64_t(got);
  }
  return 0;
}

// A zeroed buffer of frames plus the guard frames, or null.
int16_t* new_buffer(uint64_t frames) {
  size_t count = size_t(frames) + SF_GUARD_FRAMES;
  auto* buffer = static_cast<int16_t*>(sample_memory_alloc(count * sizeof(int16_t)));
  if (buffer) std::memset(buffer, 0, count * sizeof(int16_t));
  return buffer;
}

int16_t* read_plain_sample(const SoundFont* font, const SfSampleSource& source) {
  uint64_t frames = source.end - source.start;
  int16_t* buffer = new_buffer(frames);
  if (!buffer) {
    errno = ENOMEM;
    return nullptr;
  }
  uint64_t offset = font->data->smpl_offset + uint64_t(source.start) * 2;
  if (read_at(font->data->fd, buffer, size_t(frames) * 2, offset) != 0) {
    sample_memory_free(buffer);
    return nullptr;
  }
  // The file is little-endian; so is every machine this builds for, but say so.
  static_assert(std::endian::native == std::endian::little);
  return buffer;
}

// ---- Ogg Vorbis from memory ----

struct MemoryOgg {
  const uint8_t* bytes;
  size_t size;
  size_t position;
};

size_t ogg_read(void* out, size_t size, size_t count, void* source) {
  auto* m = static_cast<MemoryOgg*>(source);
  size_t wanted = size * count;
  size_t left = m->size - m->position;
  size_t n = std::min(wanted, left);
  std::memcpy(out, m->bytes + m->position, n);
  m->position += n;
  return size ? n / size : 0;
}

int ogg_seek(void* source, ogg_int64_t offset, int whence) {
  auto* m = static_cast<MemoryOgg*>(source);
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(m->position) : int64_t(m->size);
  int64_t target = base + offset;
  if (target < 0 || target > int64_t(m->size)) return -1;
  m->position = size_t(target);
  return 0;
}

long ogg_tell(void* source) { return long(static_cast<MemoryOgg*>(source)->position); }

// Decodes one mono stream into a new buffer; null with *reason set.
int16_t* decode_vorbis(const std::vector<uint8_t>& bytes, uint32_t* frames, const char** reason) {
  MemoryOgg memory = {bytes.data(), bytes.size(), 0};
  ov_callbacks callbacks = {ogg_read, ogg_seek, nullptr, ogg_tell};
  OggVorbis_File file;
  if (ov_open_callbacks(&memory, &file, nullptr, 0, callbacks) != 0) {
    const char* missing = vorbisfile_library_failure();
    *reason = missing ? missing : "expected an Ogg Vorbis stream, found none";
    return nullptr;
  }
  vorbis_info* info = ov_info(&file, -1);
  if (!info || info->channels != 1) {
    ov_clear(&file);
    *reason = "expected a mono Ogg Vorbis stream, found another channel count";
    return nullptr;
  }
  std::vector<int16_t> decoded;
  // The stream's own length (when it tells one) sizes the buffer once; the
  // decoding below still stops at the limit whatever it says.
  ogg_int64_t told = ov_pcm_total(&file, -1);
  if (told > 0 && told <= ogg_int64_t(SF_MAX_DECODED_FRAMES)) decoded.reserve(size_t(told));
  char chunk[DECODE_CHUNK_BYTES];
  int section = 0;
  for (;;) {
    long got = ov_read(&file, chunk, sizeof chunk, 0, 2, 1, &section);
    if (got == OV_HOLE) continue;
    if (got < 0) {
      ov_clear(&file);
      *reason = "the Ogg Vorbis stream is damaged";
      return nullptr;
    }
    if (got == 0) break;
    if (decoded.size() + size_t(got) / 2 > SF_MAX_DECODED_FRAMES) {
      ov_clear(&file);
      *reason = "the decoded sample is longer than a sample may be";
      return nullptr;
    }
    size_t old = decoded.size();
    decoded.resize(old + size_t(got) / 2);
    std::memcpy(decoded.data() + old, chunk, size_t(got / 2) * 2);
  }
  ov_clear(&file);
  if (decoded.empty()) {
    *reason = "the Ogg Vorbis stream holds no sound";
    return nullptr;
  }
  int16_t* buffer = new_buffer(decoded.size());
  if (!buffer) {
    *reason = "out of memory";
    return nullptr;
  }
  std::memcpy(buffer, decoded.data(), decoded.size() * 2);
  *frames = uint32_t(decoded.size());
  return buffer;
}

// Reads and decodes a compressed sample; sets its length and checks its loop.
int16_t* read_compressed_sample(SoundFont* font, uint32_t index, const char** reason) {
  SfSampleSource& source = font->data->sources[index];
  std::vector<uint8_t> bytes(source.end - source.start);
  if (read_at(font->data->fd, bytes.data(), bytes.size(),
              font->data->smpl_offset + source.start) != 0) {
    *reason = error_text(errno);
    return nullptr;
  }
  uint32_t frames = 0;
  int16_t* buffer = decode_vorbis(bytes, &frames, reason);
  if (!buffer) return nullptr;
  SfSample& s = font->samples[index];
  s.frames = frames;
  if (s.loop_start > s.loop_end || s.loop_end > frames) {
    message(font->messages, MSG_INFO, LVL_DEBUG,
            "%s: sample \"%s\": loop %u..%u outside its %u frames, taken as none", font->path.c_str(),
            s.name.c_str(), unsigned(s.loop_start), unsigned(s.loop_end), unsigned(frames));
    s.loop_start = s.loop_end = 0;
  }
  return buffer;
}

// Loads one sample unless it is loaded or failed already; 0, or -1 after a message.
int load_sample(SoundFont* font, uint32_t index) {
  SfSampleSource& source = font->data->sources[index];
  SfSample& sample = font->samples[index];
  if (source.buffer || !source.usable) return 0;
  if (source.failed) return -1;
  const char* reason = nullptr;
  int16_t* buffer = nullptr;
  if (source.compressed) {
    buffer = read_compressed_sample(font, index, &reason);
  } else {
    buffer = read_plain_sample(font, source);
    if (!buffer) reason = error_text(errno);
  }
  if (!buffer) {
    message(font->messages, MSG_ERROR, LVL_NORMAL, "%s: can't load sample \"%s\": %s", font->path.c_str(),
            sample.name.c_str(), reason);
    source.failed = true;
    return -1;
  }
  source.buffer = buffer;
  sample.data = buffer;
  return 0;
}

// Which notes a load is for: a key range over every velocity, or a note set.
struct NoteFilter {
  int key_low, key_high;
  int velocity_low, velocity_high;
  const NoteSet* notes;  // null: every note in the ranges
  bool plays(const SfZone& zone) const {
    int kl = std::max<int>(key_low, zone.key_low), kh = std::min<int>(key_high, zone.key_high);
    int vl = std::max<int>(velocity_low, zone.velocity_low);
    int vh = std::min<int>(velocity_high, zone.velocity_high);
    if (kl > kh || vl > vh) return false;
    return !notes || notes->has(kl, kh, vl, vh);
  }
  NoteFilter within(const SfZone& zone) const {
    return {std::max<int>(key_low, zone.key_low), std::min<int>(key_high, zone.key_high),
            std::max<int>(velocity_low, zone.velocity_low),
            std::min<int>(velocity_high, zone.velocity_high), notes};
  }
};

// Loads the samples (and their stereo partners) of the instrument's zones
// that play a note of the filter.
int load_instrument(SoundFont* font, const SfInstrument& instrument, const NoteFilter& filter) {
  int result = 0;
  for (uint32_t z = instrument.first_zone; z < instrument.first_zone + instrument.zone_count; z++) {
    const SfZone& zone = font->instrument_zones[z];
    if (!filter.plays(zone)) continue;
    uint32_t sample = uint32_t(zone.target);
    if (load_sample(font, sample) != 0) result = -1;
    // A stereo half's partner may be played with it even where no zone names it.
    const SfSample& s = font->samples[sample];
    if ((s.type & (SF_SAMPLE_LEFT | SF_SAMPLE_RIGHT)) && s.link != sample &&
        load_sample(font, s.link) != 0)
      result = -1;
  }
  return result;
}

}  // namespace

namespace {

int load_preset(SoundFont* font, const SfPreset* preset, const NoteFilter& filter) {
  if (!font || !preset) return -1;
  int result = 0;
  for (uint32_t z = preset->first_zone; z < preset->first_zone + preset->zone_count; z++) {
    const SfZone& zone = font->preset_zones[z];
    if (!filter.plays(zone)) continue;
    const SfInstrument& instrument = font->instruments[size_t(zone.target)];
    if (load_instrument(font, instrument, filter.within(zone)) != 0) result = -1;
  }
  return result;
}

}  // namespace

int soundfont_load_preset_keys(SoundFont* font, const SfPreset* preset, int key_low,
                               int key_high) {
  return load_preset(font, preset, {key_low, key_high, 0, 127, nullptr});
}

int soundfont_load_preset_notes(SoundFont* font, const SfPreset* preset, const NoteSet& notes) {
  return load_preset(font, preset, {0, 127, 0, 127, &notes});
}

int soundfont_load_preset(SoundFont* font, const SfPreset* preset) {
  const int result = soundfont_load_preset_keys(font, preset, 0, 127);
  if (font && font->data && preset)
    font->data->preset_loaded[size_t(preset - font->presets.data())].store(true, std::memory_order_release);
  return result;
}

bool soundfont_preset_loaded(const SoundFont* font, const SfPreset* preset) {
  if (!font->data) return true;  // a font made in memory: its samples are there
  return font->data->preset_loaded[size_t(preset - font->presets.data())].load(std::memory_order_acquire);
}

void soundfont_unload_samples(SoundFont* font) {
  if (!font || !font->data) return;
  for (size_t i = 0; i < font->data->sources.size(); i++) {
    SfSampleSource& source = font->data->sources[i];
    sample_memory_free(source.buffer);
    source.buffer = nullptr;
    source.failed = false;
    font->samples[i].data = nullptr;
  }
  std::fill(font->data->preset_announced.begin(), font->data->preset_announced.end(), false);
  for (size_t i = 0; i < font->presets.size(); i++) font->data->preset_loaded[i].store(false);
}
