// Lazy sample loading for SoundFonts: the samples a preset's zones play are
// read from smpl with positioned reads (16-bit fonts) or decoded from their
// Ogg Vorbis streams (compressed fonts) the first time a song needs them, each
// once, with SF_GUARD_FRAMES zeros after the data.
#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include "base/files.h"
#include "base/sample_memory.h"
#include "base/stop_signals.h"
#include "instruments/soundfont_internal.h"
#include "base/message.h"
#include "platform/lazy_library.h"

namespace {

constexpr int DECODE_CHUNK_BYTES = 8192;

// Reads size bytes at offset of the font file; 0, or -1 with errno set (0 when
// the file ended first).
int read_at(const SoundFontData& data, void* buffer, size_t size, uint64_t offset) {
  const int fd = data.fd;
  if (fd < 0) {  // a font in memory
    if (offset > data.bytes.size() || size > data.bytes.size() - offset) {
      errno = 0;
      return -1;
    }
    std::memcpy(buffer, data.bytes.data() + offset, size);
    return 0;
  }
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
  if (read_at(*font->data, buffer, size_t(frames) * 2, offset) != 0) {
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

// Reads and decodes a compressed sample; *frames is its decoded length.
int16_t* read_compressed_sample(SoundFont* font, const SfSampleSource& source, uint32_t* frames,
                                const char** reason) {
  std::vector<uint8_t> bytes(source.end - source.start);
  if (read_at(*font->data, bytes.data(), bytes.size(),
              font->data->smpl_offset + source.start) != 0) {
    *reason = error_text(errno);
    return nullptr;
  }
  return decode_vorbis(bytes, frames, reason);
}

// A decoded sample's length, and its loop checked against it.
void set_decoded_length(SoundFont* font, SfSample& s, uint32_t frames) {
  s.frames = frames;
  if (s.loop_start > s.loop_end || s.loop_end > frames) {
    message(font->messages, MSG_INFO, LVL_DEBUG,
            "%s: sample \"%s\": loop %u..%u outside its %u frames, taken as none", font->path.c_str(),
            s.name.c_str(), unsigned(s.loop_start), unsigned(s.loop_end), unsigned(frames));
    s.loop_start = s.loop_end = 0;
  }
}

void report_load_failure(SoundFont* font, const SfSample& sample, const char* reason) {
  SoundFontData& d = *font->data;
  if (d.load_failures_said >= SF_MESSAGES_PER_KIND) {
    d.load_failures_unsaid++;
    return;
  }
  d.load_failures_said++;
  message(font->messages, MSG_ERROR, LVL_NORMAL, "%s: can't load sample \"%s\": %s", font->path.c_str(),
          sample.name.c_str(), reason);
}

// Reads the data of the source that owns a buffer (index); 0, or -1 after a
// message. What is read never adds up to more than smpl holds, so headers that
// cover the same data in different ways cannot multiply it.
int load_source_data(SoundFont* font, uint32_t index) {
  SoundFontData& d = *font->data;
  SfSampleSource& source = d.sources[index];
  const char* reason = nullptr;
  const uint64_t bytes = uint64_t(source.end - source.start) * (source.compressed ? 1 : 2);
  int16_t* buffer = nullptr;
  uint32_t decoded = 0;
  if (d.loaded_bytes + bytes > d.smpl_size) {
    reason = "its data overlaps samples loaded before (expected at most smpl's size read in all)";
  } else if (source.compressed) {
    buffer = read_compressed_sample(font, source, &decoded, &reason);
  } else {
    buffer = read_plain_sample(font, source);
    if (!buffer) reason = error_text(errno);
  }
  if (!buffer) {
    report_load_failure(font, font->samples[index], reason);
    source.failed = true;
    return -1;
  }
  d.loaded_bytes += bytes;
  source.buffer = buffer;
  if (source.compressed) set_decoded_length(font, font->samples[index], decoded);
  font->samples[index].data = buffer;
  return 0;
}

// Loads one sample unless it is loaded or failed already; 0, or -1 after a
// message. A sample sharing another's data loads that one and plays its buffer.
int load_sample(SoundFont* font, uint32_t index) {
  SfSampleSource& source = font->data->sources[index];
  SfSample& sample = font->samples[index];
  if (sample.data || !source.usable) return 0;
  if (source.failed) return -1;
  const uint32_t owner = source.owner;
  if (owner == index) return load_source_data(font, index);
  SfSampleSource& holder = font->data->sources[owner];
  if (!holder.buffer && (holder.failed || load_source_data(font, owner) != 0)) {
    source.failed = true;
    return -1;
  }
  if (source.compressed) set_decoded_length(font, sample, font->samples[owner].frames);
  sample.data = holder.buffer;
  return 0;
}

// Which notes a load is for: a key range over every velocity, or a note set.
struct NoteFilter {
  int key_low, key_high;
  int velocity_low, velocity_high;
  const NoteSet* notes;  // null: every note in the ranges
  NoteFilter within(const SfZone& zone) const {
    return {std::max<int>(key_low, zone.key_low), std::min<int>(key_high, zone.key_high),
            std::max<int>(velocity_low, zone.velocity_low),
            std::min<int>(velocity_high, zone.velocity_high), notes};
  }
};

// Adds to cells the notes (key, velocity) of the filter that a preset zone's
// ranges hold: what its instrument's zones may be asked to play through it.
void add_zone_notes(NoteSet& cells, const NoteFilter& filter, const SfZone& zone) {
  const NoteFilter within = filter.within(zone);
  if (within.key_low > within.key_high || within.velocity_low > within.velocity_high) return;
  const std::array<uint64_t, 2> velocities = range_bits(within.velocity_low, within.velocity_high);
  for (int k = within.key_low; k <= within.key_high; k++)
    for (int half = 0; half < 2; half++) {
      uint64_t bits = velocities[half];
      if (filter.notes) bits &= filter.notes->velocities[k][half];
      cells.velocities[k][half] |= bits;
    }
}

// Whether cells hold a note in the zone's ranges.
bool zone_plays(const NoteSet& cells, const SfZone& zone) {
  const std::array<uint64_t, 2> velocities = range_bits(zone.velocity_low, zone.velocity_high);
  for (int k = zone.key_low; k <= zone.key_high; k++)
    if ((cells.velocities[k][0] & velocities[0]) | (cells.velocities[k][1] & velocities[1])) return true;
  return false;
}

// Loads the samples (and their stereo partners) of the instrument's zones
// that play a note of cells: each zone is looked at once, however many
// preset zones play the instrument.
int load_instrument(SoundFont* font, const SfInstrument& instrument, const NoteSet& cells) {
  int result = 0;
  for (uint32_t z = instrument.first_zone; z < instrument.first_zone + instrument.zone_count; z++) {
    const SfZone& zone = font->instrument_zones[z];
    if (!zone_plays(cells, zone)) continue;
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

// The preset's zones grouped by instrument, instruments in the order the
// zones first name them, zones in their order within a group.
std::vector<uint32_t> zones_by_instrument(const SoundFont* font, const SfPreset* preset) {
  std::vector<uint32_t> zones(preset->zone_count);
  std::vector<uint32_t> first_use(font->instruments.size(), UINT32_MAX);
  for (uint32_t i = 0; i < preset->zone_count; i++) {
    zones[i] = preset->first_zone + i;
    uint32_t& first = first_use[size_t(font->preset_zones[zones[i]].target)];
    first = std::min(first, i);
  }
  std::stable_sort(zones.begin(), zones.end(), [&](uint32_t a, uint32_t b) {
    return first_use[size_t(font->preset_zones[a].target)] < first_use[size_t(font->preset_zones[b].target)];
  });
  return zones;
}

// Every sample of the preset's zones was tried and failed: nothing of it can sound.
bool every_sample_failed(const SoundFont* font, const SfPreset* preset) {
  std::vector<bool> seen(font->instruments.size(), false);
  for (uint32_t z = preset->first_zone; z < preset->first_zone + preset->zone_count; z++) {
    const size_t target = size_t(font->preset_zones[z].target);
    if (seen[target]) continue;
    seen[target] = true;
    const SfInstrument& instrument = font->instruments[target];
    for (uint32_t k = instrument.first_zone; k < instrument.first_zone + instrument.zone_count; k++)
      if (!font->data->sources[size_t(font->instrument_zones[k].target)].failed) return false;
  }
  return true;
}

void report_unsaid_failures(SoundFont* font) {
  SoundFontData& d = *font->data;
  if (d.load_failures_unsaid == 0) return;
  message(font->messages, MSG_ERROR, LVL_NORMAL, "%s: ... and %u more samples that can't be loaded",
          font->path.c_str(), unsigned(d.load_failures_unsaid));
  d.load_failures_unsaid = 0;
}

// Loads what the filter's notes need, one instrument at a time: the notes its
// preset zones let through are gathered first, then each of its zones is
// matched against them once, so a load is linear in zones. -1 after a
// message, or when a stop was asked for.
int load_preset(SoundFont* font, const SfPreset* preset, const NoteFilter& filter) {
  if (!font || !preset) return -1;
  int result = 0;
  const std::vector<uint32_t> zones = zones_by_instrument(font, preset);
  auto cells = std::make_unique<NoteSet>();
  for (size_t g = 0; g < zones.size();) {
    if (stop_signal() != 0) return -1;
    const int32_t target = font->preset_zones[zones[g]].target;
    *cells = NoteSet{};
    for (; g < zones.size() && font->preset_zones[zones[g]].target == target; g++)
      add_zone_notes(*cells, filter, font->preset_zones[zones[g]]);
    if (load_instrument(font, font->instruments[size_t(target)], *cells) != 0) result = -1;
  }
  report_unsaid_failures(font);
  if (result != 0 && font->data && every_sample_failed(font, preset))
    font->data->preset_silent[size_t(preset - font->presets.data())].store(true, std::memory_order_release);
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

bool soundfont_preset_playable(const SoundFont* font, const SfPreset* preset) {
  if (!font || !preset || !font->data || !font->data->preset_silent) return true;
  return !font->data->preset_silent[size_t(preset - font->presets.data())].load(std::memory_order_acquire);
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
  font->data->loaded_bytes = 0;
  font->data->load_failures_said = 0;
  font->data->load_failures_unsaid = 0;
  std::fill(font->data->preset_announced.begin(), font->data->preset_announced.end(), false);
  // A font closed before its presets were indexed (a stop) has neither table.
  if (!font->data->preset_loaded) return;
  for (size_t i = 0; i < font->presets.size(); i++) {
    font->data->preset_loaded[i].store(false);
    font->data->preset_silent[i].store(false);
  }
}
