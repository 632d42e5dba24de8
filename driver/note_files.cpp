// A song's note labels (NAME.notes.csv) and the record of how its file was
// made (NAME.json), written beside the file under a name of their own first
// and named once complete.
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "base/settings.h"
#include "driver/driver.h"
#include "engine/engine.h"

namespace {

// The two writers turn a song's labels and its RenderRecord into text, each passing a lambda to
// write_whole_file, which opens the file, runs the lambda and decides success. The lambdas report
// nothing themselves, since a failed write is found afterwards from the stream. For the record,
// each font is read through once for its checksum. This table is indexed by a label's status, so
// its order must follow those constants.
constexpr const char* STATUS_NAMES[] = {"played", "cut", "lost"};

// Writes what fill puts into a FILE to path, through path.part; 0, or -1.
template <typename Fill>
int write_whole_file(const std::string& path, Fill&& fill) {
  const std::string part = path + ".part";
  FILE* file = std::fopen(part.c_str(), "w");
  if (!file) return -1;
  fill(file);
  const bool written = std::ferror(file) == 0;
  // fclose comes first in the condition so that the file is closed on every path. It also flushes
  // buffered text, so a full disk may show only here, and the rename must wait for it.
  if (std::fclose(file) != 0 || !written || std::rename(part.c_str(), path.c_str()) != 0) {
    std::remove(part.c_str());
    return -1;
  }
  return 0;
}

// Entry n is the effect of shifting byte n out bit by bit. For n = 128, seven shifts leave 1, and
// the eighth gives 0xEDB88320.
constexpr std::array<uint32_t, 256> crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> CRC_TABLE = crc_table();

// CRC-32 (the one of zlib and PNG) of a file and its size; -1 when unreadable.
int file_checksum(const char* path, uint32_t* crc, uint64_t* size) {
  const auto& table = CRC_TABLE;
  FILE* file = std::fopen(path, "rb");
  if (!file) return -1;
  // Starting from all ones makes leading zero bytes count; with the final inversion an empty file
  // gives 0.
  uint32_t c = 0xFFFFFFFFu;
  uint64_t bytes = 0;
  unsigned char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    for (size_t i = 0; i < n; i++) c = table[(c ^ buffer[i]) & 0xFF] ^ (c >> 8);
    bytes += n;
  }
  std::fclose(file);
  *crc = c ^ 0xFFFFFFFFu;
  *size = bytes;
  return 0;
}

// A JSON string's text: quotes, backslashes and control characters escaped.
std::string json_text(const char* text) {
  std::string out = "\"";
  for (const char* c = text; *c; c++) {
    if (*c == '"' || *c == '\\') {
      out += '\\';
      out += *c;
    } else if (static_cast<unsigned char>(*c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", *c);
      out += escaped;
    } else {
      out += *c;
    }
  }
  return out + "\"";
}

}  // namespace

int write_note_labels(const std::string& path, const NoteLabel* notes, int32_t count) {
  return write_whole_file(path, [&](FILE* file) {
    std::fputs("channel,track,program,bank,key,velocity,onset,off,release,end,status\n", file);
    for (int32_t i = 0; i < count; i++) {
      const NoteLabel& n = notes[i];
      char track[16] = "";  // numbered from 1 as the stems' names are; empty where not known
      // Track 0 is written as 1; a negative track leaves the column empty, with its commas kept.
      if (n.track >= 0) std::snprintf(track, sizeof track, "%d", n.track + 1);
      std::fprintf(file, "%d,%s,%d,%d,%d,%d,%" PRId64 ",%" PRId64 ",%" PRId64 ",%" PRId64 ",%s\n", n.channel + 1,
                   track, n.program, n.bank, n.key, n.velocity, n.onset, n.off, n.release, n.end,
                   STATUS_NAMES[n.status <= NOTE_LOST ? n.status : NOTE_LOST]);
    }
  });
}

int write_render_record(const std::string& path, const RenderRecord& record) {
  return write_whole_file(path, [&](FILE* file) {
    const Settings& s = *record.settings;
    std::fprintf(file, "{\n  \"song\": %s,\n  \"file\": %s,\n", json_text(record.song).c_str(),
                 json_text(record.file).c_str());
    // The tail is subtracted as signed: 48000 frames with the last event at 44100 give 3900, and
    // an event past the end gives a negative number.
    std::fprintf(file, "  \"rate\": %d,\n  \"frames\": %" PRIu64 ",\n  \"last_event_frame\": %" PRId64
                 ",\n  \"tail_frames\": %" PRId64 ",\n  \"notes\": %d,\n",
                 record.rate, record.frames, record.last_event_frame,
                 int64_t(record.frames) - record.last_event_frame, record.notes);
    std::fputs("  \"fonts\": [", file);
    for (int i = 0; i < record.font_count; i++) {
      uint32_t crc = 0;
      uint64_t size = 0;
      // A font that can't be opened doesn't fail the record: it is listed with the zeros set above
      // and marked unreadable.
      const bool read = file_checksum(record.fonts[i], &crc, &size) == 0;
      std::fprintf(file, "%s\n    {\"file\": %s, \"bytes\": %" PRIu64 ", \"crc32\": \"%08x\"%s}", i ? "," : "",
                   json_text(record.fonts[i]).c_str(), size, crc, read ? "" : ", \"unreadable\": true");
    }
    // With no fonts the list closes on the same line, as [].
    std::fprintf(file, "%s],\n", record.font_count ? "\n  " : "");
    std::fprintf(file,
                 "  \"options\": {\"mode\": \"%c\", \"stems\": %s, \"polyphony\": %d, \"amplification\": %d, "
                 "\"control_ratio\": %d, \"drum_channels\": %u, \"quiet_channels\": %u, \"antialiasing\": %d, "
                 "\"fast_decay\": %d, \"fast_panning\": %d, \"default_program\": %d},\n",
                 record.mode_letter, !record.stems ? "null" : record.stems_by_track ? "\"track\"" : "\"channel\"", s.polyphony, s.amplification,
                 s.control_ratio, s.drum_channels, s.quiet_channels, s.antialiasing, s.fast_decay, s.fast_panning,
                 s.default_program);
    std::fprintf(file, "  \"version\": %s\n}\n", json_text(QUAVELIN_VERSION).c_str());
  });
}
