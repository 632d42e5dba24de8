// SoundFont 2/3 reader, the file's side: the RIFF sfbk structure, INFO, where
// smpl lies, and the pdta tables read as they are (soundfont_presets.cpp makes
// them into presets). Every chunk is checked before it is used: one that does
// not fit its parent or the file, a table whose size is not a whole number of
// records, or a missing part ends the font.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "base/message.h"
#include "instruments/soundfont_file.h"

namespace {

constexpr uint32_t CHUNK_HEADER_SIZE = 8;
constexpr uint32_t LIST_TYPE_SIZE = 4;

struct Chunk {
  char id[5];
  uint32_t size;
};

}  // namespace

void report(FontReader& r, int type, const char* format, ...) {
  ReportKind* kind = nullptr;
  if (type != MSG_ERROR) {
    auto same = std::find_if(r.report_kinds.begin(), r.report_kinds.end(),
                             [&](const ReportKind& k) { return k.format == format; });
    if (same == r.report_kinds.end()) same = r.report_kinds.insert(same, {format, type, 0, {}});
    kind = &*same;
    if (++kind->count > SF_MESSAGES_PER_KIND) return;
  }
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (kind && kind->count == 1) kind->first = text;
  message(r.font->messages, type, type == MSG_INFO ? LVL_DEBUG : LVL_NORMAL, "%s: %s", r.path, text);
}

void report_unsaid(FontReader& r) {
  for (const ReportKind& kind : r.report_kinds) {
    if (kind.count <= SF_MESSAGES_PER_KIND) continue;
    message(r.font->messages, kind.type, kind.type == MSG_INFO ? LVL_DEBUG : LVL_NORMAL,
            "%s: ... and %u more like: %.80s", r.path, unsigned(kind.count - SF_MESSAGES_PER_KIND),
            kind.first.c_str());
  }
  r.report_kinds.clear();
}

namespace {

// Reads exactly size bytes; -1 after a message when the file ends or fails first.
int read_bytes(FontReader& r, void* buffer, size_t size, const char* what) {
  size_t got = read_input(r.in, buffer, size);
  r.position += got;
  if (got == size) return 0;
  int error = input_error(r.in);
  if (error != 0) {
    report(r, MSG_ERROR, "can't read %s: %s", what, error_text(error));
  } else {
    report(r, MSG_ERROR, "file ends inside %s (expected %zu more bytes, found %zu)", what, size, got);
  }
  return -1;
}

int skip_bytes(FontReader& r, uint64_t count) {
  // Seeking over what the file is known to hold: the sample data of a large
  // font is most of its size and is read only where a song needs it.
  if (count <= r.file_size - std::min(r.position, r.file_size) && seek_forward(r.in, count) == 0) {
    r.position += count;
    return 0;
  }
  char scratch[4096];
  while (count > 0) {
    size_t step = size_t(std::min<uint64_t>(count, sizeof scratch));
    if (read_bytes(r, scratch, step, "a skipped chunk") != 0) return -1;
    count -= step;
  }
  return 0;
}

// Reads a chunk header and checks that the chunk (with its pad byte) fits in
// the bytes left of its parent, which ends at parent_end.
int read_chunk(FontReader& r, uint64_t parent_end, const char* parent, Chunk* chunk) {
  uint8_t header[CHUNK_HEADER_SIZE];
  if (parent_end - r.position < CHUNK_HEADER_SIZE) {
    report(r, MSG_ERROR, "%s ends inside a chunk header (expected 8 bytes, found %u)", parent,
           unsigned(parent_end - r.position));
    return -1;
  }
  if (read_bytes(r, header, sizeof header, "a chunk header") != 0) return -1;
  std::memcpy(chunk->id, header, 4);
  chunk->id[4] = '\0';
  for (int i = 0; i < 4; i++)
    if (chunk->id[i] < 32 || chunk->id[i] > 126) chunk->id[i] = '?';
  chunk->size = le32(header + 4);
  uint64_t left = parent_end - r.position;
  if (chunk->size > left) {
    report(r, MSG_ERROR,
           "chunk %s in %s is larger than what is left of it "
           "(expected at most %llu bytes, found %u)",
           chunk->id, parent, static_cast<unsigned long long>(left), unsigned(chunk->size));
    return -1;
  }
  return 0;
}

// The pad byte after an odd-sized chunk, where the parent has room for it.
int skip_pad(FontReader& r, const Chunk& chunk, uint64_t parent_end) {
  if ((chunk.size & 1) && r.position < parent_end) return skip_bytes(r, 1);
  return 0;
}

bool id_is(const char* id, const char* expected) { return std::memcmp(id, expected, 4) == 0; }

// ---- INFO ----

int read_info_chunk(FontReader& r, const Chunk& chunk) {
  if (id_is(chunk.id, "ifil")) {
    uint8_t version[4];
    if (chunk.size != 4) {
      report(r, MSG_ERROR, "ifil size: expected 4, found %u", unsigned(chunk.size));
      return -1;
    }
    if (read_bytes(r, version, 4, "ifil") != 0) return -1;
    r.version_major = le16(version);
    r.have_version = true;
    if (r.version_major != 2 && r.version_major != 3) {
      report(r, MSG_ERROR, "not a SoundFont 2 file (expected version 2.x or 3.x, found %d.%d)",
             r.version_major, le16(version + 2));
      return -1;
    }
    return 0;
  }
  if (id_is(chunk.id, "INAM") && chunk.size <= 256) {
    char name[257] = {};
    if (read_bytes(r, name, chunk.size, "INAM") != 0) return -1;
    r.font->name = name;
    return 0;
  }
  return skip_bytes(r, chunk.size);
}

// ---- sdta: only where smpl lies; its data is read when a sample is loaded ----

int read_sdta_chunk(FontReader& r, const Chunk& chunk) {
  if (id_is(chunk.id, "smpl")) {
    if (r.have_smpl) {
      report(r, MSG_ERROR, "second smpl chunk (expected one)");
      return -1;
    }
    r.have_smpl = true;
    r.font->data->smpl_offset = r.position;
    r.font->data->smpl_size = chunk.size;
  }
  return skip_bytes(r, chunk.size);  // sm24 and others are not used
}

// ---- pdta ----

int read_pdta_chunk(FontReader& r, const Chunk& chunk, int index) {
  if (index >= PDTA_TABLES) return skip_bytes(r, chunk.size);
  if (!id_is(chunk.id, pdta_ids[index])) {
    report(r, MSG_ERROR, "pdta: expected sub-chunk %s, found %s", pdta_ids[index], chunk.id);
    return -1;
  }
  uint32_t record = pdta_record_sizes[index];
  if (chunk.size % record != 0 || chunk.size < record) {
    report(r, MSG_ERROR, "%s size: expected a non-zero multiple of %u bytes, found %u", pdta_ids[index],
           unsigned(record), unsigned(chunk.size));
    return -1;
  }
  // The size fits in the file (read_chunk checked it), so this never asks for
  // more than the file holds.
  r.table[index].resize(chunk.size);
  return read_bytes(r, r.table[index].data(), chunk.size, pdta_ids[index]);
}

using ChunkReader = int (*)(FontReader&, const Chunk&, int);

int read_info_entry(FontReader& r, const Chunk& c, int) { return read_info_chunk(r, c); }
int read_sdta_entry(FontReader& r, const Chunk& c, int) { return read_sdta_chunk(r, c); }

// Reads the sub-chunks of a LIST that ends at list_end.
int read_list(FontReader& r, uint64_t list_end, const char* type, ChunkReader reader) {
  int index = 0;
  while (r.position < list_end) {
    Chunk chunk;
    if (read_chunk(r, list_end, type, &chunk) != 0) return -1;
    if (reader(r, chunk, index++) != 0) return -1;
    if (skip_pad(r, chunk, list_end) != 0) return -1;
  }
  if (std::strcmp(type, "pdta") == 0 && index < PDTA_TABLES) {
    report(r, MSG_ERROR, "pdta: expected sub-chunk %s, found the end of the list", pdta_ids[index]);
    return -1;
  }
  return 0;
}

int read_top_chunk(FontReader& r, const Chunk& chunk) {
  uint64_t end = r.position + chunk.size;
  if (!id_is(chunk.id, "LIST")) return skip_bytes(r, chunk.size);
  char type[5] = {};
  if (chunk.size < LIST_TYPE_SIZE) {
    report(r, MSG_ERROR, "LIST chunk too small (expected at least 4 bytes, found %u)", unsigned(chunk.size));
    return -1;
  }
  if (read_bytes(r, type, LIST_TYPE_SIZE, "a LIST type") != 0) return -1;
  if (id_is(type, "INFO")) return read_list(r, end, "INFO", read_info_entry);
  if (id_is(type, "sdta")) return read_list(r, end, "sdta", read_sdta_entry);
  if (id_is(type, "pdta")) {
    if (r.have_pdta) {
      report(r, MSG_ERROR, "second pdta list (expected one)");
      return -1;
    }
    r.have_pdta = true;
    return read_list(r, end, "pdta", read_pdta_chunk);
  }
  return skip_bytes(r, end - r.position);
}

}  // namespace

int read_riff(FontReader& r) {
  uint8_t header[12];
  if (r.file_size < sizeof header) {
    report(r, MSG_ERROR, "not a SoundFont (expected a RIFF header of 12 bytes, found %llu bytes)",
           static_cast<unsigned long long>(r.file_size));
    return -1;
  }
  if (read_bytes(r, header, sizeof header, "the RIFF header") != 0) return -1;
  if (!id_is(reinterpret_cast<char*>(header), "RIFF") ||
      !id_is(reinterpret_cast<char*>(header + 8), "sfbk")) {
    report(r, MSG_ERROR, "not a SoundFont (expected RIFF sfbk, found %.4s %.4s)",
           reinterpret_cast<char*>(header), reinterpret_cast<char*>(header + 8));
    return -1;
  }
  uint64_t riff_end = uint64_t(le32(header + 4)) + CHUNK_HEADER_SIZE;
  if (riff_end > r.file_size) {
    report(r, MSG_ERROR, "file is truncated (RIFF size says %llu bytes, found %llu)",
           static_cast<unsigned long long>(riff_end), static_cast<unsigned long long>(r.file_size));
    return -1;
  }
  while (r.position + CHUNK_HEADER_SIZE <= riff_end) {
    Chunk chunk;
    if (read_chunk(r, riff_end, "RIFF", &chunk) != 0) return -1;
    if (read_top_chunk(r, chunk) != 0) return -1;
    if (skip_pad(r, chunk, riff_end) != 0) return -1;
  }
  if (!r.have_version || !r.have_smpl || !r.have_pdta) {
    report(r, MSG_ERROR, "incomplete font (expected ifil, smpl and pdta, found%s%s%s)",
           r.have_version ? " ifil" : "", r.have_smpl ? " smpl" : "", r.have_pdta ? " pdta" : "");
    return -1;
  }
  return 0;
}
