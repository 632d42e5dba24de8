// SoundFont 2/3 fonts: the tables of a font as read from its file, and the
// lazy loading of the samples a preset needs. Reading a font reads its preset,
// instrument and sample tables only; sample data is read (SF3: decoded) when a
// song first needs a preset that plays it.
// Threads: fonts are opened, loaded and closed on the player thread, between
// songs; the engine reads the tables and loaded samples on the same thread.
// Live playing loads whole presets on its loader thread while the render
// thread plays: the render thread reads only the tables and the samples of
// presets soundfont_preset_loaded reports, which the loader never writes again.
#pragma once

#include <array>

#include <cstdint>
#include <string>
#include <vector>

#include "instruments/instruments.h"

// Generator operators, numbered as in the font file.
enum SfGenerator : uint8_t {
  GEN_START_OFFSET = 0,
  GEN_END_OFFSET = 1,
  GEN_LOOP_START_OFFSET = 2,
  GEN_LOOP_END_OFFSET = 3,
  GEN_START_COARSE_OFFSET = 4,
  GEN_MOD_LFO_TO_PITCH = 5,
  GEN_VIB_LFO_TO_PITCH = 6,
  GEN_MOD_ENV_TO_PITCH = 7,
  GEN_FILTER_FC = 8,
  GEN_FILTER_Q = 9,
  GEN_MOD_LFO_TO_FILTER_FC = 10,
  GEN_MOD_ENV_TO_FILTER_FC = 11,
  GEN_END_COARSE_OFFSET = 12,
  GEN_MOD_LFO_TO_VOLUME = 13,
  GEN_CHORUS_SEND = 15,
  GEN_REVERB_SEND = 16,
  GEN_PAN = 17,
  GEN_MOD_LFO_DELAY = 21,
  GEN_MOD_LFO_FREQ = 22,
  GEN_VIB_LFO_DELAY = 23,
  GEN_VIB_LFO_FREQ = 24,
  GEN_MOD_ENV_DELAY = 25,
  GEN_MOD_ENV_ATTACK = 26,
  GEN_MOD_ENV_HOLD = 27,
  GEN_MOD_ENV_DECAY = 28,
  GEN_MOD_ENV_SUSTAIN = 29,
  GEN_MOD_ENV_RELEASE = 30,
  GEN_KEY_TO_MOD_ENV_HOLD = 31,
  GEN_KEY_TO_MOD_ENV_DECAY = 32,
  GEN_VOL_ENV_DELAY = 33,
  GEN_VOL_ENV_ATTACK = 34,
  GEN_VOL_ENV_HOLD = 35,
  GEN_VOL_ENV_DECAY = 36,
  GEN_VOL_ENV_SUSTAIN = 37,
  GEN_VOL_ENV_RELEASE = 38,
  GEN_KEY_TO_VOL_ENV_HOLD = 39,
  GEN_KEY_TO_VOL_ENV_DECAY = 40,
  GEN_INSTRUMENT = 41,
  GEN_KEY_RANGE = 43,
  GEN_VEL_RANGE = 44,
  GEN_LOOP_START_COARSE_OFFSET = 45,
  GEN_KEYNUM = 46,
  GEN_VELOCITY = 47,
  GEN_ATTENUATION = 48,
  GEN_LOOP_END_COARSE_OFFSET = 50,
  GEN_COARSE_TUNE = 51,
  GEN_FINE_TUNE = 52,
  GEN_SAMPLE_ID = 53,
  GEN_SAMPLE_MODES = 54,
  GEN_SCALE_TUNING = 56,
  GEN_EXCLUSIVE_CLASS = 57,
  GEN_OVERRIDING_ROOT_KEY = 58,
  GEN_COUNT = 61,  // the terminal operator (60) and above are never stored
};

// One zone's generators as amounts from the file; a bit of `set` tells that
// the zone gives that generator (unset amounts are 0, never defaults). The
// reader keeps only generators the standard allows at the zone's level (no
// sample generators in preset zones), the last of duplicates, none after the
// instrument or sample; key and velocity ranges are in the zone's fields.
struct SfGenerators {
  int16_t amount[GEN_COUNT];
  uint64_t set;
  bool has(SfGenerator g) const { return (set >> g) & 1; }
};

// A modulator record as in the file (source, destination, amount, amount
// source, transform).
struct SfModulator {
  uint16_t source;
  uint16_t destination;
  int16_t amount;
  uint16_t amount_source;
  uint16_t transform;
};

// A preset zone (target: instrument index) or instrument zone (target: sample
// index). Key and velocity ranges are inclusive, 0..127 when not given.
// Global zones are kept apart, in their preset or instrument, with target -1.
struct SfZone {
  SfGenerators generators;
  uint32_t first_modulator;  // into SoundFont::modulators
  uint32_t modulator_count;
  int32_t target;
  uint8_t key_low, key_high, velocity_low, velocity_high;
};

struct SfInstrument {
  std::string name;
  SfZone global;  // target -1; no generators and no modulators when the file has none
  uint32_t first_zone;  // into SoundFont::instrument_zones
  uint32_t zone_count;
  // Bit k: some zone's key range holds key k (a superset: a note-on skips an
  // instrument none of whose zones can hold its key without reading them).
  std::array<uint64_t, 2> keys = {~uint64_t{0}, ~uint64_t{0}};
};

struct SfPreset {
  std::string name;
  uint16_t bank;     // 128: a drum set
  uint16_t program;
  SfZone global;
  uint32_t first_zone;  // into SoundFont::preset_zones
  uint32_t zone_count;
};

enum SfSampleType : uint16_t {
  SF_SAMPLE_MONO = 1,
  SF_SAMPLE_RIGHT = 2,
  SF_SAMPLE_LEFT = 4,
  SF_SAMPLE_LINKED = 8,
  SF_SAMPLE_COMPRESSED = 0x10,  // Ogg Vorbis data (version 3 fonts)
  SF_SAMPLE_ROM = 0x8000,
};

// A sample header. Positions are in frames relative to the start of this
// sample's own data (loop_start <= loop_end <= frames), already checked
// against the file; for a compressed font they refer to the decoded data, and
// frames is 0 and the loop unchecked until the sample is loaded.
struct SfSample {
  std::string name;
  uint32_t frames;          // length of the decoded data
  uint32_t loop_start;
  uint32_t loop_end;
  uint32_t rate;            // Hz
  uint8_t original_key;     // 0..127
  int8_t correction;        // cents
  uint16_t link;            // index of the other half of a stereo pair
  uint16_t type;            // SfSampleType bits
  const int16_t* data;      // null until loaded; then `frames` samples and
                            // SF_GUARD_FRAMES zeros after them
};

// Zero frames after every loaded sample, so interpolation may read past the end.
constexpr int SF_GUARD_FRAMES = 4;

struct SoundFontData;  // the reader's own: file position of each sample, loaded buffers

struct SoundFont {
  std::string path;
  std::string name;  // INAM
  std::vector<SfPreset> presets;   // without the terminal record
  std::vector<SfInstrument> instruments;
  std::vector<SfZone> preset_zones;
  std::vector<SfZone> instrument_zones;
  std::vector<SfModulator> modulators;
  std::vector<SfSample> samples;
  SoundFontData* data;
  const MessageTarget* messages;  // where loading its samples reports; null: the installed sink
};

// Reads a font's tables from the file at path (as given: no search path); reports what is wrong (naming the file) and returns
// null when the file is not a usable font, is not a regular file, or a stop was
// asked for while reading. Bad presets or zones are skipped with a message (ten
// of a kind, then a count); the rest of the font stays usable. Each preset and
// instrument reads bags of its own, so reading is linear in the file's size.
SoundFont* soundfont_open(const char* path, const MessageTarget* messages);
// The same for a font's whole file given in memory (the font keeps the bytes;
// name stands for it in messages).
SoundFont* soundfont_open_bytes(const char* name, std::vector<uint8_t>&& bytes, const MessageTarget* messages);
void soundfont_close(SoundFont* font);

// The preset of a bank and program, or null: none there, or a load found that
// none of its samples can be loaded (the program then goes to the next font or
// the patch, until the samples are unloaded).
const SfPreset* soundfont_find_preset(const SoundFont* font, int bank, int program);

// Reads (and decodes) every sample the preset's zones play that is not loaded
// yet; samples shared by several presets, or headers naming the same data, are
// read once, and a font never loads more than its smpl chunk holds. 0, or -1
// after a message when a sample could not be read (its zones then stay silent:
// data null), or when a stop was asked for (stop_signal).
int soundfont_load_preset(SoundFont* font, const SfPreset* preset);

// Whether a soundfont_load_preset of the preset finished since the last unload
// (any thread; what it loaded is then visible to the caller).
bool soundfont_preset_loaded(const SoundFont* font, const SfPreset* preset);

// As soundfont_load_preset, but only the samples of zones whose key ranges hold
// a key in key_low..key_high (a drum set loads the notes a song plays).
int soundfont_load_preset_keys(SoundFont* font, const SfPreset* preset, int key_low, int key_high);

// Frees every loaded sample's data (between songs when instruments are unloaded).
void soundfont_unload_samples(SoundFont* font);

// ---- A synthesizer's fonts beside its tone banks and drum sets ----
// A font named on the command line plays every program and drum note it has;
// a font named in the configuration fills only what its bank and drumset lines
// leave undefined. Among fonts of one origin the one named later wins. A font's
// bank 128 presets are the drum sets (preset n = drum set n); other banks are
// the tone banks of the same number.
enum FontOrigin { FONT_FROM_COMMAND_LINE = 0, FONT_FROM_CONFIG = 1 };

// Names a font for the program (start-up, main thread). The font is found
// along the search path and read by open_named_soundfonts.
void name_soundfont(BankState* banks, const char* name, FontOrigin origin);
// Names a font given in memory as a command-line font (its bytes are copied;
// name stands for it in messages), read by open_named_soundfonts.
void name_soundfont_bytes(BankState* banks, const char* name, const void* data, size_t size);
// Reads every named font not read yet and defines the tone banks and drum sets
// they hold (start-up, before the first song). A command-line font that
// cannot be read is an error; a configured one that does not exist is a note
// at -v. Returns the number of command-line fonts that failed.
int open_named_soundfonts(BankState* banks, const InstrumentLoading& loading);
// Whether some named font of the banks was read: songs then carry the
// controllers and pressure that only font voices use (player thread, while a
// song is read). False for null banks or banks without a font list.
bool soundfonts_in_use(const BankState* banks);
// The files of the fonts that were read, in the order named (the paths they
// were read from), up to max of them; how many there are.
int read_soundfont_paths(const BankState* banks, const char** paths, int max);
// The fonts read, as read_soundfont_paths counts them.
int read_soundfonts(const BankState* banks, const SoundFont** fonts, int max);
// Closes every font and forgets every name (tests; the end of the program).
void reset_soundfonts(BankState* banks);
// A synthesizer's list of named fonts (empty), and its end once its fonts are
// closed (reset_soundfonts); null when out of memory.
FontListState* new_font_list();
void delete_font_list(FontListState* fonts);
// Names from's fonts (in its order) in place of the banks' own.
void copy_font_names(BankState* banks, const FontListState* from);

// The play list names each note a song plays (player thread, while the
// song's list is built), so that a font loads only the samples of the keys and
// velocities the song needs: program `slot` of tone bank `bank`, or note `slot`
// of drum set `bank`. Does nothing while no font is named.
void mark_font_note(BankState* banks, BankKind kind, int bank, int slot, int key, int velocity);

// What plays a note: a font's preset, or (font null) the patches.
struct FontChoice {
  SoundFont* font;
  const SfPreset* preset;
};

// At note-on (player thread, render path: no allocation, no lock, no message):
// the font preset that plays program `slot` of tone bank `bank` (kind
// TONE_BANK) or note `slot` of drum set `bank` (kind DRUM_SET), falling back to
// bank 0 where the bank has nothing for the slot, as the patches do. A null
// font means the patch slot (bank_instrument) plays the note.
FontChoice soundfont_for_note(BankState* banks, BankKind kind, int bank, int slot);

// Live playing (any note may come): loads every sample of the chosen preset,
// naming it at -idv as a song's load does. 0, or -1 after a message when a
// sample could not be read; soundfont_preset_loaded is true for it either way.
int load_whole_font_preset(FontChoice choice);
