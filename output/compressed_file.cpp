// What the compressed file modes share: the encoder (through libsndfile) writes
// its stream through the mode's own file handle, so that the file is made,
// named and its write errors reported as for the WAVE and raw files; the
// song's title and copyright become the file's tags. The Ogg modes' pages are
// gathered whole and written with a serial number made from the output's and
// the song's names, in place of the encoder's random one, so that the same
// render gives the same bytes.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sndfile.h>
#include <strings.h>
#include <unistd.h>

#include "output/output_internal.h"
#include "base/message.h"

// The Ogg page being gathered: its bytes so far, and whether the stream's
// pages are Ogg pages at all (bytes that are not go out as they come).
struct OggPageGathering {
  size_t used;
  int pages_out;  // pages written: the serial is fixed by the first
  bool passing_through;
  unsigned char bytes[OGG_PAGE_MAX_BYTES];
};

namespace {

constexpr int CHUNK_FRAMES = 2048;  // frames converted to 16 bits at a time
constexpr uint32_t FNV_OFFSET = 2166136261u;
constexpr uint32_t FNV_PRIME = 16777619u;
constexpr uint32_t OGG_CRC_POLYNOMIAL = 0x04c11db7u;

OutputMode& mode_of(void* user) { return *static_cast<OutputMode*>(user); }

uint32_t fnv_add(uint32_t hash, const char* text) {
  for (; text && *text; text++) hash = (hash ^ uint8_t(*text)) * FNV_PRIME;
  return hash;
}

uint32_t fnv_add_word(uint32_t hash, uint32_t word) {
  for (int i = 0; i < 4; i++) hash = (hash ^ uint8_t(word >> (8 * i))) * FNV_PRIME;
  return hash;
}

const char* base_name_of(const char* path) {
  if (!path) return "";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

struct CrcTable {
  uint32_t entries[256];
  constexpr CrcTable() : entries{} {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t r = i << 24;
      for (int bit = 0; bit < 8; bit++) r = (r & 0x80000000u) ? (r << 1) ^ OGG_CRC_POLYNOMIAL : r << 1;
      entries[i] = r;
    }
  }
};
constexpr CrcTable crc_table;

// ---- Ogg pages, gathered from the encoder's writes ----

// Bytes of the page in gathering as far as its header says: the fixed part,
// then its segment table, then its body.
size_t page_bytes_known(const OggPageGathering& page) {
  if (page.used < size_t(OGG_PAGE_HEADER_BYTES)) return OGG_PAGE_HEADER_BYTES;
  const size_t segments = page.bytes[OGG_SEGMENT_COUNT_OFFSET];
  const size_t header = size_t(OGG_PAGE_HEADER_BYTES) + segments;
  if (page.used < header) return header;
  size_t body = 0;
  for (size_t i = 0; i < segments; i++) body += page.bytes[OGG_PAGE_HEADER_BYTES + i];
  return header + body;
}

bool page_is_whole(const OggPageGathering& page) {
  if (page.used < size_t(OGG_PAGE_HEADER_BYTES)) return false;
  const size_t header = size_t(OGG_PAGE_HEADER_BYTES) + page.bytes[OGG_SEGMENT_COUNT_OFFSET];
  return page.used >= header && page.used == page_bytes_known(page);
}

void put_le32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; i++) at[i] = uint8_t(value >> (8 * i));
}

// Writes the page whole with the stream's serial number and the CRC that goes with it.
size_t send_page(OutputMode& mode, OggPageGathering& page) {
  if (page.pages_out++ == 0) {
    const char* name = mode.file.final_name ? mode.file.final_name : mode.file_name;
    mode.file.stream_serial = ogg_stream_serial(name, mode.file.song_hash);
  }
  put_le32(page.bytes + OGG_SERIAL_OFFSET, mode.file.stream_serial);
  put_le32(page.bytes + OGG_CRC_OFFSET, ogg_page_crc(page.bytes, page.used));
  const size_t sent = write_mode_output(&mode, page.bytes, page.used);
  page.used = 0;
  return sent;
}

// Sends what is gathered as it is: bytes that are not an Ogg page, or the
// rest of one that will never be whole.
size_t send_gathered(OutputMode& mode, OggPageGathering& page) {
  const size_t sent = page.used ? write_mode_output(&mode, page.bytes, page.used) : 0;
  page.used = 0;
  return sent;
}

bool starts_as_page(const OggPageGathering& page) {
  static constexpr char capture[] = {'O', 'g', 'g', 'S'};
  return std::memcmp(page.bytes, capture, page.used < 4 ? page.used : 4) == 0;
}

// Takes count bytes of the stream into pages; false after a failed write.
bool gather_pages(OutputMode& mode, const unsigned char* bytes, size_t count) {
  OggPageGathering& page = *mode.file.page;
  if (page.passing_through) return write_mode_output(&mode, bytes, count) == count;
  while (count > 0) {
    const size_t part = std::min(count, page_bytes_known(page) - page.used);
    std::memcpy(page.bytes + page.used, bytes, part);
    page.used += part;
    bytes += part;
    count -= part;
    if (!starts_as_page(page)) {
      page.passing_through = true;
      const size_t gathered = page.used;
      if (send_gathered(mode, page) != gathered) return false;
      return write_mode_output(&mode, bytes, count) == count;
    }
    const size_t whole = page.used;
    if (page_is_whole(page) && send_page(mode, page) != whole) return false;
  }
  return true;
}

// ---- The encoder's view of the file: a position and a length of our own, so
// ---- that standard output, which cannot seek, still tells where it is.

sf_count_t file_length(void* user) { return mode_of(user).file.length; }

sf_count_t file_seek(sf_count_t offset, int whence, void* user) {
  OutputMode& mode = mode_of(user);
  if (mode.file.page) send_gathered(mode, *mode.file.page);  // a page cut short stays as it was
  off_t at = lseek(mode.handle, off_t(offset), whence);
  if (at < 0) return -1;
  mode.file.position = at;
  return at;
}

sf_count_t file_read(void* bytes, sf_count_t count, void* user) {
  ssize_t got = read(mode_of(user).handle, bytes, size_t(count));
  return got < 0 ? 0 : got;
}

sf_count_t file_write(const void* bytes, sf_count_t count, void* user) {
  OutputMode& mode = mode_of(user);
  FileModeState& f = mode.file;
  if (mode.write_error != 0) return 0;  // reported once, by the write that failed
  sf_count_t written = 0;
  if (f.page) {
    written = gather_pages(mode, static_cast<const unsigned char*>(bytes), size_t(count)) ? count : 0;
  } else {
    written = sf_count_t(write_mode_output(&mode, bytes, size_t(count)));
  }
  f.position += written;
  if (f.position > f.length) f.length = f.position;
  return written;
}

sf_count_t file_tell(void* user) { return mode_of(user).file.position; }

SF_VIRTUAL_IO file_io = {file_length, file_seek, file_read, file_write, file_tell};

const char* shown_name(const OutputMode* mode) {
  return std::strcmp(mode->file_name, "-") == 0 ? "(stdout)" : mode->file_name;
}

// Tags go in before the first samples, which is when the encoder writes its header.
void apply_tags(OutputMode* mode) {
  FileModeState& f = mode->file;
  f.tagged = 1;
  if (f.title[0]) sf_set_string(f.encoder, SF_STR_TITLE, f.title);
  if (f.copyright[0]) sf_set_string(f.encoder, SF_STR_COPYRIGHT, f.copyright);
}

void free_page(FileModeState& f) {
  std::free(f.page);
  f.page = nullptr;
}

}  // namespace

uint32_t ogg_page_crc(const unsigned char* page, size_t bytes) {
  uint32_t crc = 0;
  for (size_t i = 0; i < bytes; i++) {
    const bool in_crc_field = i >= size_t(OGG_CRC_OFFSET) && i < size_t(OGG_CRC_OFFSET) + 4;
    const uint8_t byte = in_crc_field ? 0 : page[i];
    crc = (crc << 8) ^ crc_table.entries[((crc >> 24) ^ byte) & 0xFF];
  }
  return crc;
}

uint32_t song_name_hash(const char* song_name) {
  if (!song_name || !*song_name) return 0;
  return fnv_add(FNV_OFFSET, base_name_of(song_name));
}

uint32_t ogg_stream_serial(const char* output_name, uint32_t song_hash) {
  return fnv_add_word(fnv_add(FNV_OFFSET, base_name_of(output_name)), song_hash);
}

namespace {

// A first track's name that names no song: what sequencers put there by default.
bool generic_title(const char* title) {
  if (!title) return true;
  while (*title == ' ') title++;
  size_t length = std::strlen(title);
  while (length > 0 && title[length - 1] == ' ') length--;
  static constexpr const char* generic[] = {"", "control track", "untitled", "untitled track"};
  for (const char* name : generic)
    if (std::strlen(name) == length && strncasecmp(title, name, length) == 0) return true;
  return false;
}

// The title a song without one of its own gets: its file name, without folder
// and ending.
void title_from_name(char* title, size_t size, const char* song_name) {
  const char* base = song_name ? base_name_of(song_name) : "";
  const char* dot = std::strrchr(base, '.');
  const int length = int(dot && dot != base ? size_t(dot - base) : std::strlen(base));
  std::snprintf(title, size, "%.*s", length, base);
}

}  // namespace

void set_output_song(OutputMode* mode, const char* song_name, const char* title, const char* copyright) {
  FileModeState& f = mode->file;
  if (generic_title(title)) {
    title_from_name(f.title, sizeof f.title, song_name);
  } else {
    std::snprintf(f.title, sizeof f.title, "%s", title);
  }
  std::snprintf(f.copyright, sizeof f.copyright, "%s", copyright ? copyright : "");
  f.song_hash = song_name_hash(song_name);
}

int open_compressed_file(OutputMode* mode, int encoding) {
  // 16-bit signed samples, mono or stereo, whatever the format letters asked.
  mode->format = (mode->format & FMT_MONO) | FMT_16BIT | FMT_SIGNED;
  FileModeState& f = mode->file;
  f.encoder = nullptr;
  f.position = f.length = 0;
  f.tagged = 0;
  f.stream_serial = 0;
  if ((encoding & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG) {
    f.page = static_cast<OggPageGathering*>(std::calloc(1, sizeof(OggPageGathering)));
    if (!f.page) {
      message(mode->messages, MSG_ERROR, LVL_NORMAL, "%s: %s", shown_name(mode), std::strerror(ENOMEM));
      return -1;
    }
  }
  if (open_output_file(mode) != 0) {
    free_page(f);
    return -1;
  }
  SF_INFO info = {};
  info.samplerate = mode->sample_rate;
  info.channels = (mode->format & FMT_MONO) ? 1 : 2;
  info.format = encoding;
  f.encoder = sf_open_virtual(&file_io, SFM_WRITE, &info, mode);
  if (!f.encoder) {
    // A failed write of the header has been reported with the system's reason.
    if (mode->write_error == 0)
      message(mode->messages, MSG_ERROR, LVL_NORMAL, "%s: %s", shown_name(mode), sf_strerror(nullptr));
    free_page(f);
    close_output_file(mode);
    return -1;
  }
  return 0;
}

void write_compressed_file(OutputMode* mode, int32_t* samples, int32_t frames) {
  FileModeState& f = mode->file;
  if (!f.encoder || mode->write_error != 0) return;
  if (!f.tagged) apply_tags(mode);
  static_assert(std::endian::native == std::endian::little, "to_s16 writes little-endian bytes");
  const int channels = (mode->format & FMT_MONO) ? 1 : 2;
  int16_t chunk[CHUNK_FRAMES * 2];
  for (int32_t done = 0; done < frames && mode->write_error == 0;) {
    const int32_t count = frames - done < CHUNK_FRAMES ? frames - done : CHUNK_FRAMES;
    to_s16(samples + done * channels, count * channels, chunk);
    if (sf_writef_short(f.encoder, chunk, count) != count && mode->write_error == 0) {
      // A failure of the encoder's own, not of the file: its text is all there is.
      message(mode->messages, MSG_ERROR, LVL_NORMAL, "%s: %s", shown_name(mode), sf_strerror(f.encoder));
      mode->write_error = EIO;
    }
    done += count;
  }
}

void close_compressed_file(OutputMode* mode) {
  FileModeState& f = mode->file;
  if (f.encoder) {
    if (!f.tagged) apply_tags(mode);
    sf_close(f.encoder);  // the encoder's last blocks go out here
  }
  f.encoder = nullptr;
  if (f.page) send_gathered(*mode, *f.page);
  free_page(f);
  close_output_file(mode);
}
