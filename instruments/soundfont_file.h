// SoundFont reader, between its two halves: the pdta tables as read from the
// file (soundfont_riff.cpp) and made into presets (soundfont_presets.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/files.h"
#include "instruments/soundfont_internal.h"

// The pdta sub-chunks, in the order the standard gives them.
enum PdtaTable { PHDR, PBAG, PMOD, PGEN, INST, IBAG, IMOD, IGEN, SHDR, PDTA_TABLES };
inline constexpr const char* pdta_ids[PDTA_TABLES] = {"phdr", "pbag", "pmod", "pgen", "inst",
                                                      "ibag", "imod", "igen", "shdr"};
inline constexpr uint32_t pdta_record_sizes[PDTA_TABLES] = {SF_PHDR_SIZE, SF_BAG_SIZE,  SF_MOD_SIZE,
                                                            SF_GEN_SIZE,  SF_INST_SIZE, SF_BAG_SIZE,
                                                            SF_MOD_SIZE,  SF_GEN_SIZE,  SF_SHDR_SIZE};

// Messages of one kind (one format) said while reading a font: past
// SF_MESSAGES_PER_KIND they are only counted, and said as one line at the end.
struct ReportKind {
  const char* format;
  int type;
  uint32_t count;
  std::string first;  // the first one's text, to name the kind
};

// One reading of a font: the stream, where it stands, and what it found.
struct FontReader {
  const char* path;
  InputStream* in;
  uint64_t position;  // bytes read from the file so far
  uint64_t file_size;
  int version_major;
  bool have_version, have_smpl, have_pdta;
  std::vector<uint8_t> table[PDTA_TABLES];
  SoundFont* font;
  std::vector<ReportKind> report_kinds;  // warnings and notes said so far, by kind
};

// Messages name the font first; what was expected, then what was found.
// Errors are always said; warnings and notes of a kind past the first
// SF_MESSAGES_PER_KIND are counted for report_unsaid.
[[gnu::format(printf, 3, 4)]] void report(FontReader& r, int type, const char* format, ...);
// One line per kind of message that was cut short: "... and N more".
void report_unsaid(FontReader& r);

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads the RIFF sfbk structure from r.in: the version and name into r and
// r.font, where smpl lies into r.font->data, the pdta tables into r.table.
// 0, or -1 after a message.
int read_riff(FontReader& r);
