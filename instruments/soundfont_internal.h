// SoundFonts, inside view: the file's record sizes, the reader's own data
// behind each font (where every sample lies in the file, which samples are
// usable, the loaded buffers, the preset index) and the steps shared by the
// reader, the sample loader and the program's font list.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "instruments/soundfont.h"

// Record sizes of the pdta sub-chunks, bytes.
constexpr uint32_t SF_PHDR_SIZE = 38;
constexpr uint32_t SF_BAG_SIZE = 4;
constexpr uint32_t SF_MOD_SIZE = 10;
constexpr uint32_t SF_GEN_SIZE = 4;
constexpr uint32_t SF_INST_SIZE = 22;
constexpr uint32_t SF_SHDR_SIZE = 46;
constexpr int SF_NAME_SIZE = 20;

constexpr int SF_DRUM_BANK = 128;
// Longest decoded compressed sample, frames (about 25 minutes at 44100 Hz).
constexpr uint32_t SF_MAX_DECODED_FRAMES = uint32_t{1} << 26;

// Messages of one kind said about a font before the rest become one count.
constexpr uint32_t SF_MESSAGES_PER_KIND = 10;

// Where one sample's data lies and what became of it.
struct SfSampleSource {
  uint32_t start;   // 16-bit font: first frame in smpl; compressed font: first byte
  uint32_t end;     // one past the last frame (byte)
  bool usable;      // header passed its checks; zones playing it were kept
  bool compressed;  // Ogg Vorbis data, decoded when loaded
  bool failed;      // loading was tried and failed: not tried again until unloaded
  int16_t* buffer;  // owned loaded data, or null (always null when owner is another)
  uint32_t owner;   // the first usable source of the same data, which holds the buffer
};

struct SoundFontData {
  int fd;                      // the font file, for positioned reads of sample data; -1 for bytes
  std::vector<uint8_t> bytes;  // a font given in memory: its whole file, read in place of fd
  uint64_t smpl_offset;        // file offset of the smpl data, bytes
  uint64_t smpl_size;          // bytes
  std::vector<SfSampleSource> sources;  // one per SoundFont::samples entry
  // Bytes of smpl read into buffers since the last unload: never more than
  // smpl_size, however many headers cover the same data.
  uint64_t loaded_bytes;
  uint32_t load_failures_said;    // "can't load sample" messages since the last unload
  uint32_t load_failures_unsaid;  // ... past SF_MESSAGES_PER_KIND, counted at the end of a load
  // Preset index by bank (0..127 tone banks, 128 drum sets) and program, -1 if none.
  int16_t preset_index[SF_DRUM_BANK + 1][128];
  std::vector<std::array<uint64_t, 2>> preset_keys;  // keys each preset has a zone for
  std::vector<bool> preset_announced;  // "Loading instrument" said since the last unload
  // Per preset: every sample it plays was loaded (or failed) by a whole-preset
  // load since the last unload. Set last, after the samples, so that a thread
  // that sees it set sees the samples too (live playing renders on another
  // thread than the one loading).
  std::unique_ptr<std::atomic<bool>[]> preset_loaded;
  // Per preset: a load found that none of its zones can sound (every sample
  // failed), so the preset counts as absent until the samples are unloaded and
  // the next font or the patch plays its program. Read at note-on on any thread.
  std::unique_ptr<std::atomic<bool>[]> preset_silent;
};

// Whether the preset may still sound: false once a load found every sample
// of its zones unloadable.
bool soundfont_preset_playable(const SoundFont* font, const SfPreset* preset);

// Bits low..high of a set of 128 keys or velocities (none when low > high).
std::array<uint64_t, 2> range_bits(int low, int high);

// Whether the preset has a zone for the key (drum notes).
bool soundfont_preset_has_key(const SoundFont* font, const SfPreset* preset, int key);

// The font preset that plays the slot of exactly this bank (no bank 0
// fallback), honouring the origins' precedence over the patch slot; *patch
// tells whether the bank's patch slot is mapped and comes before any
// configured font.
FontChoice soundfont_for_slot(BankState* banks, BankKind kind, int bank, int slot, bool* patch);
// Loads what a marked slot needs from its font (-idv names the preset): the
// samples of the notes marked for the slot of that bank, or of every note
// when none were marked. 0 or -1.
int load_font_slot(BankState* banks, BankKind kind, int bank, int slot, FontChoice choice);
// The notes marked for a slot of a bank go with it to bank 0 (the fallback).
void carry_font_notes(BankState* banks, BankKind kind, int bank, int slot);
// Forgets the marked notes (after a song's instruments are loaded).
void forget_font_notes(BankState* banks);

// Keys and velocities a slot's notes use: per key, a bit per velocity.
struct NoteSet {
  std::array<uint64_t, 2> velocities[128];
  bool has(int key_low, int key_high, int velocity_low, int velocity_high) const;
};
// Loads the samples of zones that play some note of the set. 0 or -1.
int soundfont_load_preset_notes(SoundFont* font, const SfPreset* preset, const NoteSet& notes);
// Frees the samples of every font (between songs with -U).
void unload_font_samples(BankState* banks);
